// The top-level windows a display picture is composed of, bottom to top,
// each with the application's window inside it and that window's process.
// A window that vanishes after the reading yields X errors the caller's
// trap takes.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <vector>

#include "platform/ScreenCapture.h"
#include "platform/x11/X11Atoms.h"

namespace vellora::x11::capture {

// One top-level window (a child of the root) as it is drawn.
struct Layer {
  Window window = None;
  Window client = None;  // the application's window inside a manager's frame
  pid_t pid = 0;         // 0 when nobody can say
  Rect outer;            // border included, root coordinates
  int border = 0;
  Visual* visual = nullptr;
  int depth = 0;
};

// The viewable top-level windows, bottom to top, that touch `area`, each
// with the client inside it and the client's process, as the display's
// window model has them: one round trip once the model is warm, whatever
// the number of windows, and the same answer to "which client does this
// frame hold" as the window list and the checks.
std::vector<Layer> layersOf(Display* d, const Rect& area);

}  // namespace vellora::x11::capture
