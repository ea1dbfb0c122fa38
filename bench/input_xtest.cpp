// Per-action cost of real XTest input against xdotool's per-action
// processes in the same run, on whatever X desktop DISPLAY names (run it
// under scripts/desktop run). Prints each figure and the ratio.
//   input_xtest [rounds]
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "input/Input.h"
#include "input/OwnEventMarker.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Events.h"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vellora;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "input_xtest: needs DISPLAY (scripts/desktop run -- input_xtest)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  x11::X11Context context;
  x11::X11Events events(context);

  // A click: move, press, release, at points far enough apart that no two
  // clicks could make a double click (so no waiting is needed).
  auto click = [&](int i) {
    Point p{200.0 + (i % 2) * 400, 300};
    SyntheticEvent e;
    e.kind = SyntheticEvent::Kind::mouse;
    e.userData = ownEventMarker;
    e.point = p;
    e.mouseType = mouse::moved;
    events.post(e);
    e.clickState = 1;
    e.mouseType = mouse::leftDown;
    events.post(e);
    e.mouseType = mouse::leftUp;
    events.post(e);
  };
  click(0);
  auto start = SteadyClock::now();
  for (int i = 0; i < rounds; ++i) click(i);
  events.textEnded();  // one round trip: the server has handled every event
  double ours = seconds(start) / rounds;

  start = SteadyClock::now();
  for (int i = 0; i < rounds; ++i)
    run({"xdotool", "mousemove", std::to_string(200 + (i % 2) * 400), "300", "click", "--delay", "0", "1"});
  double theirs = seconds(start) / rounds;
  std::printf("click: XTest %.3f ms, xdotool process %.3f ms, ratio %.1fx\n", ours * 1e3, theirs * 1e3, theirs / ours);

  // Typing 200 characters of mixed text, paced as the helper paces it (16
  // units per event, 0.01 s after each), against xdotool type at its default
  // delay. Read-back is checked by the desktop tests; here only time counts.
  std::string text;
  const char* pieces[] = {"Grüße aus Köln, ", "señor ", "10 € ", "日本語 ", "naïve café "};
  for (int i = 0; Input::characterCount(text) < 200; ++i) text += pieces[i % 5];
  text = std::string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size()));
  start = SteadyClock::now();
  for (auto& chunk : Input::chunks(text)) {
    SyntheticEvent e;
    e.kind = SyntheticEvent::Kind::key;
    e.userData = ownEventMarker;
    e.unicode = chunk;
    events.post(e);
    e.keyDown = false;
    events.post(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  events.textEnded();
  double typed = seconds(start);
  start = SteadyClock::now();
  run({"xdotool", "type", text});
  double xdotoolTyped = seconds(start);
  std::printf("type %zu characters: XTest %.3f s (%zu map changes), xdotool type %.3f s, ratio %.1fx\n",
              Input::characterCount(text), typed, events.mapChanges(), xdotoolTyped, xdotoolTyped / typed);
  return 0;
}
