// Typing 200 mixed characters (doubled letters, accents, symbols, CJK)
// through the X11 backend into a real GTK entry, against `xdotool type` at
// its default delay into the same kind of entry, in the same run, on
// whatever X desktop DISPLAY names (run it under scripts/desktop run). The
// backend types twice: with a fixed 10 ms pause after each chunk, as typing
// paced itself before, and paced by the backend alone (it waits for the
// client only where the keyboard map changes). Each entry's text is read
// back (zenity prints it when Return accepts the entry), so a fast run that
// loses characters shows as inexact.
//   input_typing [rounds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcess.h"
#include "input/Input.h"
#include "input/OwnEventMarker.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Events.h"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;
using vellora::bench::run;
using vellora::bench::seconds;

// A zenity entry in front with the focus; what it prints once accepted.
class Entry {
 public:
  explicit Entry(int n) {
    title_ = "vellora-typing-" + std::to_string(getpid()) + "-" + std::to_string(n);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{"zenity", "--entry", "--title=" + title_, "--width=900"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    from_ = out[0];
    run({"xdotool", "search", "--sync", "--onlyvisible", "--name", title_, "windowactivate", "--sync"});
  }
  ~Entry() {
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The accepted text, without its line end; empty at the deadline.
  std::string accepted() {
    std::string text;
    auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < deadline) {
      pollfd fd{from_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  std::string title_;
  pid_t pid_ = -1;
  int from_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vellora;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "input_typing: needs DISPLAY (scripts/desktop run -- input_typing)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::string text;
  const char* pieces[] = {"Grüße aus Köln, ", "aabbccdd ", "señor ", "10 € ", "日本語 ", "naïve café ", "112233 "};
  for (int i = 0; Input::characterCount(text) < 200; ++i) text += pieces[i % 7];
  while (Input::characterCount(text) > 200) text.pop_back();
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  const std::size_t characters = Input::characterCount(text);

  x11::X11Context context;
  x11::X11Events events(context);
  auto pressReturn = [&] {
    SyntheticEvent e;
    e.kind = SyntheticEvent::Kind::key;
    e.keyCode = 36;
    e.userData = ownEventMarker;
    events.post(e);
    e.keyDown = false;
    events.post(e);
  };
  // Types the text the way the helper does, with `pause` after each chunk;
  // seconds until the last chunk went out and the keyboard was put back.
  auto ours = [&](std::chrono::milliseconds pause) {
    auto start = SteadyClock::now();
    for (auto& chunk : Input::chunks(text)) {
      SyntheticEvent e;
      e.kind = SyntheticEvent::Kind::key;
      e.unicode = chunk;
      e.userData = ownEventMarker;
      events.postText(e);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    events.textEnded();
    return seconds(start);
  };
  auto theirs = [&] {
    auto start = SteadyClock::now();
    run({"xdotool", "type", text});
    return seconds(start);
  };

  struct Way {
    const char* name;
    std::function<double()> type;
    double seconds = 0;
    int exact = 0;
    std::string wrong;  // the first text that arrived otherwise
  };
  std::vector<Way> ways = {
      {"backend, fixed 10 ms pauses", [&] { return ours(std::chrono::milliseconds(10)); }, 0, 0, {}},
      {"backend, paced by itself", [&] { return ours(std::chrono::milliseconds(0)); }, 0, 0, {}},
      {"xdotool type (default delay)", theirs, 0, 0, {}},
  };
  int n = 0;
  // Interleaved, so a desktop that slows down mid-run weighs on all alike.
  for (int round = 0; round < rounds; ++round) {
    for (auto& way : ways) {
      Entry entry(n++);
      way.seconds += way.type();
      pressReturn();
      std::string got = entry.accepted();
      way.exact += got == text;
      if (got != text && way.wrong.empty()) way.wrong = got;
    }
  }
  std::printf("type %zu characters, %d rounds each:\n  %s\n", characters, rounds, text.c_str());
  for (const auto& way : ways) {
    std::printf("  %-30s %.3f s  exact %d/%d\n", way.name, way.seconds / rounds, way.exact, rounds);
    if (!way.wrong.empty()) std::printf("    once arrived as: %s\n", way.wrong.c_str());
  }
  std::printf("ratio xdotool / fixed pauses: %.1fx; xdotool / paced: %.1fx; fixed / paced: %.1fx\n",
              ways[2].seconds / ways[0].seconds, ways[2].seconds / ways[1].seconds, ways[0].seconds / ways[1].seconds);
  std::printf("keyboard map change requests: %zu\n", events.mapChanges());
  return 0;
}
