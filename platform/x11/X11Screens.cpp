#include "platform/x11/X11Screens.h"

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

X11Screens::X11Screens(X11Context& context) : context_(context) {}

// Reading the monitors is not built yet: no screen is known.
std::vector<Screen> X11Screens::screens() { return {}; }

bool X11Screens::reduceMotion() { return false; }

}  // namespace vellora::x11
