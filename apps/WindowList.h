// The on-screen windows, front to back, as one snapshot per call (fresh, or
// as far as the window server has told, for following a window).
// onScreenWindows drops only descriptions it cannot read; every caller
// applies its own rule. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Geometry.h"
#include "platform/WindowServer.h"

namespace vellora {

struct WindowInfo {
  std::uint32_t id = 0;
  pid_t pid = 0;
  std::int64_t layer = 0;
  Rect bounds;
  std::string title;
  double alpha = 1.0;
  bool operator==(const WindowInfo&) const = default;
  // layer 0 and alpha above 0.
  bool isNormal() const { return layer == 0 && alpha > 0; }
};

// Translates raw descriptions (front to back) into WindowInfo values.
std::vector<WindowInfo> windowInfos(const nlohmann::json& descriptions);
std::vector<WindowInfo> onScreenWindows(WindowServer& server);
// The same fresh list, shared: while the window server names the list it
// read as the one read last, the windows read from it then are handed out
// again, so a check that looks for one window does not read them all anew.
std::shared_ptr<const std::vector<WindowInfo>> sharedOnScreenWindows(WindowServer& server);
// The same as far as the window server has already told
// (WindowServer::knownWindowDescriptions): for following a window on
// screen, never for a check.
std::vector<WindowInfo> knownOnScreenWindows(WindowServer& server);

}  // namespace vellora
