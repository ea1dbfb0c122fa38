// The window server's list of on-screen windows, as raw descriptions. Fields
// may be missing or of the wrong type; the translation into WindowInfo lives
// outside the platform so it can be tested with hand-made descriptions.
// Safe from any thread; each call of windowDescriptions takes a fresh
// snapshot.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace vellora {

// Description keys, one object per window:
//   "kCGWindowNumber" (unsigned 32-bit), "kCGWindowOwnerPID" (signed 32-bit),
//   "kCGWindowBounds" ({"X","Y","Width","Height"} in global points),
//   "kCGWindowLayer" (integer), "kCGWindowName" (string),
//   "kCGWindowAlpha" (number).
class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // On-screen windows front to back, desktop elements excluded; nullopt when
  // the service answers nothing.
  virtual std::optional<nlohmann::json> windowDescriptions() = 0;
  // The same list as far as the window server has already told, for a
  // reader that follows a window on screen and checks nothing: a backend
  // that keeps the list from the server's notices answers it without asking
  // while they changed nothing. By default the fresh list.
  virtual std::optional<nlohmann::json> knownWindowDescriptions() { return windowDescriptions(); }
};

}  // namespace vellora
