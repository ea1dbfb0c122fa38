#include "platform/x11/X11Events.h"

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

X11Events::X11Events(X11Context& context) : context_(context) {}

// Posting is not built yet: every event is dropped, as an event that cannot
// be created is.
void X11Events::post(const SyntheticEvent&) {}

}  // namespace vellora::x11
