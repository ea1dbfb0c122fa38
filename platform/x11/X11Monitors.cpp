#include "platform/x11/X11Monitors.h"

#include <X11/extensions/Xrandr.h>

#include <unordered_map>

namespace vellora::x11 {

namespace {

// Whether the server lists monitors (RandR 1.5), asked once per connection.
bool hasMonitors(Display* d) {
  thread_local std::unordered_map<Display*, bool> known;
  auto it = known.find(d);
  if (it != known.end()) return it->second;
  int event = 0, error = 0, major = 0, minor = 0;
  bool present = XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 5));
  known.emplace(d, present);
  return present;
}

}  // namespace

std::vector<Monitor> monitorsOf(Display* d) {
  std::vector<Monitor> out;
  Window root = DefaultRootWindow(d);
  if (hasMonitors(d)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      const auto& m = monitors[i];
      out.push_back({static_cast<std::uint32_t>(m.name), m.primary != 0,
                     Rect{double(m.x), double(m.y), double(m.width), double(m.height)}});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    int screen = DefaultScreen(d);
    out.push_back({rootMonitorID, true, Rect{0, 0, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen))}});
  }
  return out;
}

}  // namespace vellora::x11
