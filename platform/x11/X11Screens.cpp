#include "platform/x11/X11Screens.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

namespace {

struct Monitor {
  Rect bounds;  // root coordinates, y downward
  bool primary = false;
};

std::vector<Monitor> monitorsOf(Display* d) {
  std::vector<Monitor> out;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    for (int i = 0; monitors && i < count; ++i)
      out.push_back(
          {Rect{double(monitors[i].x), double(monitors[i].y), double(monitors[i].width), double(monitors[i].height)},
           monitors[i].primary != 0});
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    int s = DefaultScreen(d);
    out.push_back({Rect{0, 0, double(DisplayWidth(d, s)), double(DisplayHeight(d, s))}, true});
  }
  return out;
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

// One integer setting from the XSETTINGS manager's property: a byte order,
// a serial and a list of (type, name, serial, value) records.
std::optional<int> xsettingsInteger(Display* d, const std::string& wanted) {
  std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d));
  Window owner = XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False));
  if (owner == None) return std::nullopt;
  Atom property = XInternAtom(d, "_XSETTINGS_SETTINGS", False);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap(d);
  if (XGetWindowProperty(d, owner, property, 0, 1 << 16, False, property, &actualType, &format, &count, &after,
                         &data) != Success ||
      !data || format != 8) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::string bytes(reinterpret_cast<char*>(data), count);
  XFree(data);

  const bool big = !bytes.empty() && bytes[0] == 1;  // MSBFirst
  std::size_t at = 0;
  auto card = [&](std::size_t size) -> std::optional<std::uint32_t> {
    if (at + size > bytes.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
      auto b = static_cast<std::uint8_t>(bytes[at + (big ? i : size - 1 - i)]);
      v = v << 8 | b;
    }
    at += size;
    return v;
  };
  auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  at = 8;
  auto settings = card(4);
  if (!settings) return std::nullopt;
  for (std::uint32_t i = 0; i < *settings; ++i) {
    auto type = card(1);
    at += 1;
    auto nameLength = card(2);
    if (!type || !nameLength || at + padded(*nameLength) > bytes.size()) return std::nullopt;
    std::string name = bytes.substr(at, *nameLength);
    at += padded(*nameLength);
    if (!card(4)) return std::nullopt;  // last-change serial
    if (*type == 0) {
      auto value = card(4);
      if (!value) return std::nullopt;
      if (name == wanted) return static_cast<int>(static_cast<std::int32_t>(*value));
    } else if (*type == 1) {
      auto length = card(4);
      if (!length) return std::nullopt;
      at += padded(*length);
    } else if (*type == 2) {
      at += 8;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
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
  auto animations = xsettingsInteger(d, "Gtk/EnableAnimations");
  return animations && *animations == 0;
}

}  // namespace vellora::x11
