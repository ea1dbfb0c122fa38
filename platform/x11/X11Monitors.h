// The X screen's monitors as RandR 1.5 lists them, in root coordinates (y
// downward); the root window as one monitor when the server lists none; and
// the window manager's work area. Read afresh on the caller's connection,
// from the thread that owns it.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Geometry.h"

namespace vellora::x11 {

struct Monitor {
  std::uint32_t id = 0;  // the monitor's name atom; rootMonitorID for the root
  bool primary = false;
  Rect bounds;
};

// The id of the root window when the server lists no monitor.
constexpr std::uint32_t rootMonitorID = 0;

// RandR's monitors in its order; the root window when it reports none.
std::vector<Monitor> monitorsOf(Display* d);

// The work area of the current desktop (_NET_WORKAREA), root coordinates;
// nullopt without a window manager that publishes one.
std::optional<Rect> workAreaOf(Display* d);

}  // namespace vellora::x11
