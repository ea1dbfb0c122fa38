#include "platform/x11/X11Ui.h"

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

X11Ui::X11Ui(X11Context& context) : context_(context) {}

}  // namespace vellora::x11
