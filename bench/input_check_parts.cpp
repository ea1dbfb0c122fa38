// What the checks of one click ask the platform, part by part, on the real
// backend against the GTK widget factory: the running applications (the
// grant), the front application (asked twice per click), the element at
// the point with its process (the point check), the same with its window
// and that window's frame (the point check of a named window), and the
// window list (the named window's bounds). Tells where a click's time goes. Run it under
// scripts/desktop run.
//   input_check_parts [calls]
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ax/ElementFrame.h"
#include "bench/BenchProcess.h"
#include "platform/Accessibility.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "platform/x11/X11Desktop.h"

namespace {

using namespace vellora;
using namespace vellora::bench;

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "input_check_parts: needs DISPLAY (scripts/desktop run -- input_check_parts)\n");
    return 2;
  }
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  pid_t app = spawn({"gtk3-widget-factory"}, true);
  auto desktop = x11::X11Desktop::create();
  Platform platform = desktop->platform();
  // Until its window is on screen, and then in front.
  int left = 0, top = 0;
  for (int i = 0; i < 400; ++i) {
    std::istringstream geometry(output(
        "xdotool search --onlyvisible --class gtk3-widget-factory getwindowgeometry --shell 2>/dev/null | grep -E "
        "'^(X|Y)=' | cut -d= -f2"));
    if (geometry >> left >> top) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  output("xdotool search --onlyvisible --class gtk3-widget-factory windowactivate 2>/dev/null");
  const float x = float(left + 940), y = float(top + 120);
  platform.accessibility.elementForChecksAt(x, y, CheckReads::processAndWindow);  // the buses connect

  double trust = medianOf(calls, [&] { platform.accessibility.isProcessTrusted(); });
  double running = medianOf(calls, [&] { platform.workspace.runningApplications(); });
  double front = medianOf(calls, [&] { platform.workspace.frontmostApplication(); });
  double list = medianOf(calls, [&] { platform.windows.windowDescriptions(); });
  auto elementAt = [&](CheckReads reads) {
    return medianOf(calls, [&] {
      AxRead hit = platform.accessibility.elementForChecksAt(x, y, reads);
      pid_t owner = 0;
      if (const Element* e = hit.as<Element>()) platform.accessibility.pid(*e, owner);
    });
  };
  double element = elementAt(CheckReads::process);
  // With a named window the check also reads the window and its frame.
  double windowed = medianOf(calls, [&] {
    AxRead hit = platform.accessibility.elementForChecksAt(x, y, CheckReads::processAndWindow);
    const Element* e = hit.as<Element>();
    if (!e) return;
    pid_t owner = 0;
    platform.accessibility.pid(*e, owner);
    AxRead window = platform.accessibility.copyAttribute(*e, axattr::window);
    if (const Element* w = window.as<Element>()) axFrame(platform.accessibility, *w);
  });
  std::printf(
      "trust %.3f ms, running apps %.3f ms, front app %.3f ms, window list %.3f ms, element at point %.3f ms, "
      "with its window and frame %.3f ms\n",
      trust * 1e3, running * 1e3, front * 1e3, list * 1e3, element * 1e3, windowed * 1e3);
  if (app > 0) ::kill(app, SIGTERM), waitpid(app, nullptr, 0);
  return 0;
}
