// The whole "screenshot" request on a real X desktop (run it inside
// scripts/desktop run, or on a desktop of your own): request line in,
// response line out, a 1920 x 1080 display reduced to 1568 pixels wide,
// JPEG, base64. Measured in the same run: the stages on their own, the JPEG
// encoding alone of the already-reduced frame (libjpeg-turbo in one call on
// one thread, the yardstick; the request's own banded encoding is shown
// beside it), and two peer pipelines,
// ImageMagick's `import -window root -resize 1568x jpeg:- | base64 -w0` and
// `maim -f jpg -m 7 | base64 -w0`. Then twice 100 requests in a row
// with the process's peak memory after each hundred (their median too), and
// the resident memory around measuring a window's corners, and what a
// request costs the process: CPU time, sleeps (each a wake-up that may wait
// for a core) and page faults. Medians of interleaved rounds.
//
//   bench/capture_screenshot [repetitions] [--busy N] [--windows N]
//
// --busy N keeps N processes spinning beside the bench for the whole run, at
// its nice level and in its session (so in its scheduling group): a machine
// busy with other work, the same for every pipeline measured. --windows N
// shows N windows of another process on the display first, spread over it
// as people leave windows, so that every picture is composed of them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "capture/Base64.h"
#include "capture/Capture.h"
#include "capture/Jpeg.h"
#include "capture/Wait.h"
#include "platform/x11/X11Desktop.h"
#include "session/Session.h"
#include "threads/BandPool.h"
#include "wire/Protocol.h"

using namespace vellora;

namespace {

struct QuietOverlay final : OverlayControl {
  void show(const ResolvedApp&, std::optional<std::uint32_t>, std::function<void()>, std::function<bool()>) override {}
  void hide() override {}
};
struct QuietGuide final : GuideControl {
  void start(bool, std::function<void(const std::string&)>) override {}
  void cancel() override {}
};

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Processes that do nothing but take CPU time until the bench ends them (or
// ends itself).
class Busy {
 public:
  explicit Busy(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) __asm__ __volatile__("");
      }
      if (pid > 0) spinning_.push_back(pid);
    }
  }
  ~Busy() {
    for (pid_t pid : spinning_) kill(pid, SIGKILL);
    for (pid_t pid : spinning_) waitpid(pid, nullptr, 0);
  }
  int count() const { return static_cast<int>(spinning_.size()); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::vector<pid_t> spinning_;
};

// A process showing `count` windows until the bench ends (or ends itself).
class Windows {
 public:
  explicit Windows(int count) : count_(count) {
    if (count <= 0) return;
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Display* d = XOpenDisplay(nullptr);
    if (!d) _exit(1);
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    long pid = getpid();
    for (int i = 0; i < count; ++i) {
      int x = 200 + (i * 37) % 1200, y = 150 + (i * 53) % 700;
      Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, 240, 160, 0, 0, 0x3C7AB4 + i * 0x010203);
      XChangeProperty(d, w, pidAtom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
      XMapWindow(d, w);
    }
    XSync(d, False);
    for (;;) pause();
  }
  ~Windows() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  int count() const { return pid_ > 0 ? count_ : 0; }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

 private:
  int count_;
  pid_t pid_ = 0;
};

// What the whole process (every thread) has spent so far: CPU time in ms;
// the times a thread went to sleep (waiting for another thread, the X server
// or the disk: each costs a wake-up, and on a machine with no idle core a
// wake-up may wait for a core); and the pages the kernel gave it (each
// zero-filled first).
struct Usage {
  double cpuMs;
  long sleeps, pageFaults;
};
Usage usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(u.ru_utime) + ms(u.ru_stime), u.ru_nvcsw, u.ru_minflt};
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 30, busyCount = 0, windowCount = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--busy" && i + 1 < argc)
      busyCount = std::atoi(argv[++i]);
    else if (arg == "--windows" && i + 1 < argc)
      windowCount = std::atoi(argv[++i]);
    else
      repetitions = std::atoi(argv[i]);
  }
  if (repetitions < 1 || busyCount < 0 || windowCount < 0) {
    std::fprintf(stderr, "usage: %s [repetitions] [--busy N] [--windows N]\n", argv[0]);
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "capture_screenshot: needs a desktop (scripts/desktop run -- %s)\n", argv[0]);
    return 2;
  }
  // Started before any thread of the bench exists, so each child is a plain
  // copy that only spins.
  Busy busy(busyCount);
  Windows shown(windowCount);
  auto desktop = x11::X11Desktop::create();
  Platform platform = desktop->platform();
  QuietOverlay overlay;
  QuietGuide guide;
  auto session = Session::create(platform, overlay, guide);
  session->handle(R"({"op":"setPolicy","screenControl":true})");
  const std::string line = R"({"op":"screenshot","id":1,"turn":"bench"})";

  std::size_t responseBytes = 0;
  Json probe = session->handle(line);  // also warms connections and caches
  if (!probe.value("ok", false)) {
    std::fprintf(stderr, "capture_screenshot: the request failed: %s\n", probe.dump().c_str());
    return 1;
  }
  const int width = probe["result"]["width"], height = probe["result"]["height"];

  ScreenCapture& service = platform.capture;
  if (shown.count() > 0) {
    auto onScreen = [&] {
      auto content = wait<ShareableContent>([&](auto done) { service.shareableContent(std::move(done)); });
      int n = 0;
      for (const auto& w : content.windows) n += w.owningPid == shown.pid() && w.onScreen;
      return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (onScreen() < shown.count()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "capture_screenshot: only %d of %d windows came up\n", onScreen(), shown.count());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    session->handle(line);
  }
  ContentFilter filter;
  filter.displayID = service.mainDisplayID();
  CaptureConfiguration config;
  config.width = width;
  config.height = height;
  config.showsCursor = true;
  Picture frame = wait<Picture>([&](auto done) { service.captureImage(filter, config, std::move(done)); });
  std::vector<std::uint8_t> jpegBytes = *jpeg::encodeWhole(frame, Capture::qualityLadder[0]);
  bool haveMaim = shell("command -v maim > /dev/null");

  // Interleaved rounds, so that whatever else the machine does falls on
  // every pipeline alike.
  struct Measured {
    const char* name;
    std::function<void()> run;
    std::vector<double> times;
  };
  std::vector<Measured> measured = {
      {"request", [&] { responseBytes = protocol::serialise(session->handle(line)).size(); }, {}},
      {"content", [&] { wait<ShareableContent>([&](auto done) { service.shareableContent(std::move(done)); }); }, {}},
      {"capture",
       [&] { frame = wait<Picture>([&](auto done) { service.captureImage(filter, config, std::move(done)); }); },
       {}},
      {"encode", [&] { jpegBytes = *jpeg::encodeWhole(frame, Capture::qualityLadder[0]); }, {}},
      {"banded", [&] { jpeg::encode(frame, Capture::qualityLadder[0]); }, {}},
      {"base64", [&] { base64::encode(jpegBytes); }, {}},
      {"imagemagick", [] { shell("import -window root -resize 1568x jpeg:- | base64 -w0 > /dev/null"); }, {}},
  };
  if (haveMaim) measured.push_back({"maim", [] { shell("maim -f jpg -m 7 | base64 -w0 > /dev/null"); }, {}});
  for (int round = 0; round < repetitions; ++round)
    for (auto& m : measured) {
      auto t0 = std::chrono::steady_clock::now();
      m.run();
      m.times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  auto median = [&](const char* name) {
    for (auto& m : measured)
      if (std::string(m.name) == name) {
        std::nth_element(m.times.begin(), m.times.begin() + m.times.size() / 2, m.times.end());
        return m.times[m.times.size() / 2];
      }
    return 0.0;
  };
  double request = median("request"), content = median("content"), picture = median("capture");
  double encode = median("encode"), banded = median("banded"), text = median("base64"),
         imagemagick = median("imagemagick");
  double maim = median("maim");

  std::printf("screenshot request, %d x %d picture, %zu-byte response line (JPEG %zu bytes)\n", width, height,
              responseBytes, jpegBytes.size());
  std::printf(
      "  %d processes spinning beside the bench; %d windows of another process shown; %d usable cores; load "
      "average %s at the end\n",
      busy.count(), shown.count(), usableCores(), loadAverage().c_str());
  std::printf("  %-44s %8.2f ms\n", "whole request (median)", request);
  std::printf("  %-44s %8.2f ms\n", "  shareable content", content);
  std::printf("  %-44s %8.2f ms\n", "  capture: compose, read back, reduce", picture);
  std::printf("  %-44s %8.2f ms\n", "  JPEG encoding alone (quality 70, 4:2:0)", encode);
  std::printf("  %-44s %8.2f ms\n", "  the same in bands on several threads", banded);
  std::printf("  %-44s %8.2f ms\n", "  base64", text);
  std::printf("  %-44s %8.2f ms   request is %5.1fx faster\n", "import -resize 1568x jpeg | base64", imagemagick,
              imagemagick / request);
  if (haveMaim)
    std::printf("  %-44s %8.2f ms   request is %5.1fx faster\n", "maim -f jpg -m 7 | base64", maim, maim / request);
  std::printf("  request / encoding alone: %.2f\n", request / encode);

  // Peak memory must settle: a second hundred requests may not raise it.
  // Requests one after another, as a peer that only takes screenshots
  // sends them, are timed on the way.
  std::vector<double> inRow;
  auto timed = [&] {
    auto t0 = std::chrono::steady_clock::now();
    protocol::serialise(session->handle(line));
    inRow.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (int i = 0; i < 100; ++i) timed();
  long firstPeak = statusKb("VmHWM:"), firstResident = statusKb("VmRSS:");
  for (int i = 0; i < 100; ++i) timed();
  std::nth_element(inRow.begin(), inRow.begin() + inRow.size() / 2, inRow.end());
  std::printf("  200 requests in a row: median %.2f ms, %.2f x the encoding alone\n", inRow[inRow.size() / 2],
              inRow[inRow.size() / 2] / encode);
  std::printf("  peak memory after 100 more requests %ld kB, after 100 after those %ld kB (resident %ld -> %ld kB)\n",
              firstPeak, statusKb("VmHWM:"), firstResident, statusKb("VmRSS:"));
  // The CPU a request costs the process, on all its threads, against the
  // encoding alone's on its one, taken in turns so that the machine's other
  // work falls on both alike: on a machine with no core to spare, this is
  // what the time of a request follows.
  double requestCpu = 0, encodingCpu = 0;
  long requestSleeps = 0, requestFaults = 0;
  for (int i = 0; i < 100; ++i) {
    const Usage before = usage();
    protocol::serialise(session->handle(line));
    const Usage requested = usage();
    requestSleeps += requested.sleeps - before.sleeps, requestFaults += requested.pageFaults - before.pageFaults;
    jpeg::encodeWhole(frame, Capture::qualityLadder[0]);
    requestCpu += requested.cpuMs - before.cpuMs, encodingCpu += usage().cpuMs - requested.cpuMs;
  }
  std::printf("  CPU per request %.2f ms, per encoding alone %.2f ms: %.2f x\n", requestCpu / 100, encodingCpu / 100,
              requestCpu / encodingCpu);
  std::printf("  sleeps per request, all threads: %.1f; page faults per request: %.0f\n", requestSleeps / 100.0,
              requestFaults / 100.0);

  // A driven window's corners are measured from a capture of the whole
  // window: the memory that takes must not stay with the process.
  if (Display* own = XOpenDisplay(nullptr)) {
    Window window = XCreateSimpleWindow(own, DefaultRootWindow(own), 300, 200, 1024, 800, 0, 0, 0xFFFFFF);
    XMapWindow(own, window);
    XSync(own, False);
    auto listed = [&] {
      auto content = wait<ShareableContent>([&](auto done) { service.shareableContent(std::move(done)); });
      for (const auto& w : content.windows)
        if (w.windowID == window && w.onScreen) return true;
      return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!listed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    long before = statusKb("VmRSS:"), sharedBefore = statusKb("RssShmem:");
    std::promise<std::optional<double>> measured;
    Capture::cornerRadius(service, static_cast<std::uint32_t>(window),
                          [&](std::optional<double> radius) { measured.set_value(radius); });
    std::optional<double> radius = measured.get_future().get();
    // Read once the capture's thread has finished that job and taken the next.
    listed();
    std::printf(
        "  resident %ld kB before measuring the corners of a 1024 x 800 window, %ld kB after, of which shared memory "
        "%ld -> %ld kB (radius %s)\n",
        before, statusKb("VmRSS:"), sharedBefore, statusKb("RssShmem:"),
        radius ? std::to_string(*radius).c_str() : "none");
    XDestroyWindow(own, window);
    XCloseDisplay(own);
  }
}
