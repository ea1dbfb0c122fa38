#include "platform/x11/X11Screens.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11WindowModel.h"
#include "platform/x11/X11XSettings.h"

namespace vellora::x11 {

namespace {

std::vector<Screen> screensOf(std::vector<Monitor> monitors, const std::optional<Rect>& work) {
  std::vector<Screen> out;
  std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  // Screen coordinates mirror root coordinates about the primary monitor's
  // height, the one number every consumer converts back with (the main
  // screen's frame height). With the primary at the root's top-left this
  // puts it at the origin; with a monitor above it, both conversions still
  // agree, so a rectangle comes back where it was.
  const double flip = monitors.front().bounds.height;
  auto flipped = [flip](const Rect& r) { return Rect{r.x, flip - r.maxY(), r.width, r.height}; };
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

}  // namespace

X11Screens::X11Screens(X11Context& context) : context_(context) {}

std::vector<Screen> X11Screens::screens() {
  Display* d = context_.threadDisplay();
  if (!d) return {};
  XErrorTrap trap(d);
  return screensOf(monitorsOf(d), workAreaOf(d));
}

std::vector<Screen> X11Screens::knownScreens() {
  auto layout = X11WindowModel::of(context_.displayName()).knownLayout();
  if (!layout || layout->monitors.empty()) return screens();
  return screensOf(layout->monitors, layout->workArea);
}

bool X11Screens::reduceMotion() {
  Display* d = context_.threadDisplay();
  if (!d) return false;
  const auto settings = xsettingsIntegers(d);
  auto animations = settings.find("Gtk/EnableAnimations");
  return animations != settings.end() && animations->second == 0;
}

bool X11Screens::knownReduceMotion() {
  auto layout = X11WindowModel::of(context_.displayName()).knownLayout();
  return layout ? layout->reduceMotion : reduceMotion();
}

}  // namespace vellora::x11
