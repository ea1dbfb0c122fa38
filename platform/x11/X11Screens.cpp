#include "platform/x11/X11Screens.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11XSettings.h"

namespace vellora::x11 {

namespace {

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

// The work area of the current desktop, root coordinates.
std::optional<Rect> workArea(Display* d) {
  Window root = DefaultRootWindow(d);
  auto areas = longs(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL);
  auto current = longs(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL);
  std::size_t desktop = current.empty() ? 0 : current[0];
  if (areas.size() < 4 * (desktop + 1)) desktop = 0;
  if (areas.size() < 4) return std::nullopt;
  const unsigned long* a = &areas[4 * desktop];
  return Rect{double(static_cast<long>(a[0])), double(static_cast<long>(a[1])), double(a[2]), double(a[3])};
}

}  // namespace

X11Screens::X11Screens(X11Context& context) : context_(context) {}

std::vector<Screen> X11Screens::screens() {
  std::vector<Screen> out;
  Display* d = context_.threadDisplay();
  if (!d) return out;
  XErrorTrap trap(d);
  std::vector<Monitor> monitors = monitorsOf(d);
  std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  // Screen coordinates mirror root coordinates about the primary monitor's
  // height, the one number every consumer converts back with (the main
  // screen's frame height). With the primary at the root's top-left this
  // puts it at the origin; with a monitor above it, both conversions still
  // agree, so a rectangle comes back where it was.
  const double flip = monitors.front().bounds.height;
  auto flipped = [flip](const Rect& r) { return Rect{r.x, flip - r.maxY(), r.width, r.height}; };
  std::optional<Rect> work = workArea(d);
  for (const auto& m : monitors) {
    Rect visible = m.bounds;
    if (work) {
      Rect inside = m.bounds.intersected(*work);
      if (!inside.isEmpty()) visible = inside;
    }
    out.push_back({flipped(m.bounds), flipped(visible)});
  }
  return out;
}

bool X11Screens::reduceMotion() {
  Display* d = context_.threadDisplay();
  if (!d) return false;
  const auto settings = xsettingsIntegers(d);
  auto animations = settings.find("Gtk/EnableAnimations");
  return animations != settings.end() && animations->second == 0;
}

}  // namespace vellora::x11
