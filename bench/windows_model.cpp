// The running applications (what "listApps" reads) and the checks' window
// reads on the real X backend, with this program showing N managed windows
// beside whatever the desktop has: the front check (the frontmost
// application), the window list, the named window's bounds as the checks
// find them in it, and the owner of a point. Built from any revision of the
// backend, it measures that revision; bench/windows_model_curve alternates
// two builds in one run. Run it under scripts/desktop run. ONLY (list,
// front, bounds or point) runs that read alone, for a profiler; "changed"
// times the front check right after one window of many was renamed, beside
// the renaming alone.
//   windows_model WINDOWS [CALLS [ONLY]]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/WindowList.h"
#include "bench/BenchProcess.h"
#include "platform/x11/AtSpiXClients.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"

// Last: Xlib's macros would otherwise rewrite names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace vellora;
using namespace vellora::bench;

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") || argc < 2) {
    std::fprintf(stderr, "usage: windows_model WINDOWS [CALLS] (under scripts/desktop run)\n");
    return 2;
  }
  const int count = std::max(1, std::atoi(argv[1]));
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 2;
  const Window root = DefaultRootWindow(d);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  long pid = getpid();
  std::vector<Window> own;
  for (int i = 0; i < count; ++i) {
    // Spread over the screen away from its corner, as people leave windows.
    int x = 200 + (i * 37) % 1200, y = 150 + (i * 53) % 700;
    Window w = XCreateSimpleWindow(d, root, x, y, 240, 160, 0, 0, WhitePixel(d, DefaultScreen(d)));
    std::string title = "bench window " + std::to_string(i);
    XStoreName(d, w, title.c_str());
    XChangeProperty(d, w, pidAtom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>("benchwindows"), const_cast<char*>("BenchWindows")};
    XSetClassHint(d, w, &hint);
    XMapWindow(d, w);
    own.push_back(w);
  }
  XSync(d, False);

  x11::X11Context context;
  x11::X11WindowServer windows(context);
  x11::X11Workspace workspace(context);
  // Until the manager has framed them all.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
  for (int polls = 0;;) {
    int shown = 0;
    for (const auto& w : windows.scan(true).windows) shown += w.pid == pid;
    if (shown >= count) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "windows_model: only %d of %d windows came up\n", shown, count);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A map asked for while the manager was still starting may never be
    // answered: asked again, it is.
    if (++polls % 40 == 0) {
      for (Window w : own) XMapWindow(d, w);
      XSync(d, False);
    }
  }
  // Warm: the first reads learn the windows.
  workspace.runningApplications();
  workspace.frontmostApplication();

  Display* own_ = context.threadDisplay();
  if (argc > 3) {
    const std::string only = argv[3];
    std::function<void()> read;
    if (only == "list") read = [&] { workspace.runningApplications(); };
    if (only == "front") read = [&] { workspace.frontmostApplication(); };
    if (only == "bounds") read = [&] { windows.windowDescriptions(); };
    if (only == "point") read = [&] { x11::ownerAt(own_, 400, 300); };
    if (only == "changed") {
      int renamed = 0;
      auto rename = [&] {
        std::string title = "renamed " + std::to_string(renamed);
        XStoreName(d, own[static_cast<std::size_t>(renamed++ % count)], title.c_str());
        XSync(d, False);
      };
      // This process's own CPU time apart: what the server, the manager and
      // the compositor do about a rename among many windows is theirs.
      auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
      };
      double cpuAlone = cpu();
      double alone = medianOf(calls, rename);
      cpuAlone = (cpu() - cpuAlone) / calls;
      double cpuBoth = cpu();
      double both = medianOf(calls, [&] {
        rename();
        workspace.frontmostApplication();
      });
      cpuBoth = (cpu() - cpuBoth) / calls;
      std::printf(
          "windows %d: renaming %.3f ms, renaming and the front check %.3f ms; this process's CPU per call %.3f and "
          "%.3f ms\n",
          count, alone * 1e3, both * 1e3, cpuAlone * 1e3, cpuBoth * 1e3);
    } else if (read) {
      std::printf("windows %d: %s %.3f ms\n", count, only.c_str(), medianOf(calls, read) * 1e3);
    } else {
      return 2;
    }
    for (Window w : own) XDestroyWindow(d, w);
    XCloseDisplay(d);
    return 0;
  }
  double list = medianOf(calls, [&] { workspace.runningApplications(); });
  double front = medianOf(calls, [&] { workspace.frontmostApplication(); });
  double bounds = medianOf(calls, [&] { windows.windowDescriptions(); });
  double point = medianOf(calls, [&] { x11::ownerAt(own_, 400, 300); });
  // The named window's bounds as the checks find them: the windows read
  // from the list (a copy of them here; the checks share them), and one
  // looked up.
  const std::uint32_t named = static_cast<std::uint32_t>(own[own.size() / 2]);
  double lookup = medianOf(calls, [&] {
    for (const auto& w : onScreenWindows(windows))
      if (w.id == named) break;
  });
  std::printf(
      "windows %d: runningApplications %.3f ms, front check %.3f ms, window list %.3f ms, named window %.3f ms, point "
      "owner %.3f ms\n",
      count, list * 1e3, front * 1e3, bounds * 1e3, lookup * 1e3, point * 1e3);
  for (Window w : own) XDestroyWindow(d, w);
  XCloseDisplay(d);
  return 0;
}
