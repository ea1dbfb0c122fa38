// The window server's list of on-screen windows, as raw descriptions. Fields
// may be missing or of the wrong type; the translation into WindowInfo lives
// outside the platform so it can be tested with hand-made descriptions.
// Safe from any thread; each call of windowDescriptions takes a fresh
// snapshot.
#pragma once

#include <cstdint>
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

  // The fresh list as windowDescriptions reads it, named: a non-zero
  // `version` names this very list, and no other list of the process ever
  // has it. When the list is still the one named `known`, `descriptions`
  // is left out (`same`), so a caller may keep what it made of it instead of
  // describing and reading the windows again. By default the fresh list,
  // unnamed.
  // Neither `same` nor descriptions: the service answered nothing.
  struct Listing {
    bool same = false;  // still the list named `known`; no descriptions
    std::optional<nlohmann::json> descriptions;
    std::uint64_t version = 0;  // 0: unnamed, never the same as another
  };
  virtual Listing windowDescriptionsUnless(std::uint64_t /*known*/) { return {false, windowDescriptions(), 0}; }
};

}  // namespace vellora
