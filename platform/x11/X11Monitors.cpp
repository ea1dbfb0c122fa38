#include "platform/x11/X11Monitors.h"

#include <X11/Xatom.h>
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

// The property's 32-bit items, empty when absent or of another type.
std::vector<unsigned long> longs(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actualType, &format, &count, &after, &data) ==
          Success &&
      data && actualType == type && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<Rect> workAreaOf(Display* d) {
  Window root = DefaultRootWindow(d);
  auto areas = longs(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL);
  auto current = longs(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL);
  std::size_t desktop = current.empty() ? 0 : current[0];
  if (areas.size() < 4 * (desktop + 1)) desktop = 0;
  if (areas.size() < 4) return std::nullopt;
  const unsigned long* a = &areas[4 * desktop];
  return Rect{double(static_cast<long>(a[0])), double(static_cast<long>(a[1])), double(a[2]), double(a[3])};
}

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
