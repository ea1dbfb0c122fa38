#include "platform/x11/X11WindowServer.h"

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

X11WindowServer::X11WindowServer(X11Context& context) : context_(context) {}

// Reading the client list is not built yet; until then no window is on screen.
std::optional<nlohmann::json> X11WindowServer::windowDescriptions() { return nlohmann::json::array(); }

}  // namespace vellora::x11
