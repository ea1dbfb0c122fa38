// Per-action cost of real XTest input against xdotool's per-action
// processes in the same run, on whatever X desktop DISPLAY names (run it
// under scripts/desktop run). Prints each figure and the ratio.
//   input_xtest [rounds]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcess.h"
#include "input/Input.h"
#include "input/OwnEventMarker.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Events.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;
using vellora::bench::run;
using vellora::bench::seconds;

// Keyboard map changes as every other client sees them: the map notices of
// the core keyboard on a connection of its own.
class MapWatch {
 public:
  MapWatch() : d_(XOpenDisplay(nullptr)) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    XkbQueryExtension(d_, &opcode, &event_, &error, &major, &minor);
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(d_, False);
  }
  ~MapWatch() { XCloseDisplay(d_); }
  // Notices that arrived since the last call.
  int take() {
    XSync(d_, False);
    int count = 0;
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == event_ && reinterpret_cast<XkbAnyEvent*>(&e)->xkb_type == XkbMapNotify) ++count;
    }
    return count;
  }

 private:
  Display* d_;
  int event_ = 0;
};

// Seconds from starting a dialog until the window manager has mapped it.
double dialogMapped(int n) {
  std::string title = "vellora-probe-" + std::to_string(getpid()) + "-" + std::to_string(n);
  auto start = SteadyClock::now();
  std::vector<std::string> argv{"zenity", "--info", "--title=" + title, "--text=probe"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  run({"xdotool", "search", "--sync", "--onlyvisible", "--name", title});
  double took = seconds(start);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return took;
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
  MapWatch watch;
  std::printf("a new dialog mapped when idle: %.3f s\n", dialogMapped(0));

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
  click(1);  // not at the first round's point: that would wait out a double click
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
  // Typed into a real entry that has the focus, so pings are answered.
  std::string entryTitle = "vellora-entry-" + std::to_string(getpid());
  std::vector<std::string> entryArgv{"zenity", "--entry", "--title=" + entryTitle};
  std::vector<char*> entryArgs;
  for (auto& a : entryArgv) entryArgs.push_back(a.data());
  entryArgs.push_back(nullptr);
  pid_t entry = 0;
  posix_spawnp(&entry, entryArgs[0], nullptr, nullptr, entryArgs.data(), environ);
  run({"xdotool", "search", "--sync", "--onlyvisible", "--name", entryTitle, "windowactivate", "--sync"});
  watch.take();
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
  int notices = watch.take();
  double mapped = dialogMapped(1);
  start = SteadyClock::now();
  run({"xdotool", "type", text});
  double xdotoolTyped = seconds(start);
  std::printf(
      "type %zu characters: XTest %.3f s (%zu map change requests, %d map notices), xdotool type %.3f s, "
      "ratio %.1fx\n",
      Input::characterCount(text), typed, events.mapChanges(), notices, xdotoolTyped, xdotoolTyped / typed);
  std::printf("a new dialog mapped right after typing: %.3f s\n", mapped);
  kill(entry, SIGTERM);
  waitpid(entry, nullptr, 0);
  return 0;
}
