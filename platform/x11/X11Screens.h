// The X screen's monitors (RandR; the root window when there are none) in
// screen coordinates: y upward, mirrored from root coordinates about the
// primary monitor's height (y = primary height - root y), so the main
// screen's frame height converts both ways wherever the primary sits; the
// primary first. The visible frame is the monitor less what the
// window manager's _NET_WORKAREA leaves out. reduceMotion is the desktop's
// Gtk/EnableAnimations setting (XSETTINGS) turned off; false when no
// settings daemon runs. Safe from any thread; each call of screens reads
// afresh on the calling thread's own X connection, and an unreachable server
// gives no screens. knownScreens reads the layout the window model keeps
// from RandR's and the window manager's notices, knownReduceMotion the
// settings as their daemon last announced them: no request while none came.
#pragma once

#include "platform/Screens.h"

namespace vellora::x11 {

class X11Context;

class X11Screens final : public Screens {
 public:
  explicit X11Screens(X11Context& context);
  std::vector<Screen> screens() override;
  std::vector<Screen> knownScreens() override;
  bool reduceMotion() override;
  bool knownReduceMotion() override;

 private:
  X11Context& context_;
};

}  // namespace vellora::x11
