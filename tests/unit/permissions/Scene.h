// Builds simulated desktops for the permission tests: windows as the window
// server describes them, the settings application and the helper itself.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/WindowList.h"
#include "platform/sim/SimDesktop.h"

namespace vellora::test {

inline nlohmann::json description(const WindowInfo& w) {
  return nlohmann::json{
      {"kCGWindowNumber", w.id},
      {"kCGWindowOwnerPID", w.pid},
      {"kCGWindowBounds",
       {{"X", w.bounds.x}, {"Y", w.bounds.y}, {"Width", w.bounds.width}, {"Height", w.bounds.height}}},
      {"kCGWindowLayer", w.layer},
      {"kCGWindowName", w.title},
      {"kCGWindowAlpha", w.alpha}};
}

// Front to back.
inline void setWindows(sim::SimDesktop& desktop, const std::vector<WindowInfo>& windows) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& w : windows) list.push_back(description(w));
  desktop.windows.setDescriptions(list);
}

inline WindowInfo window(std::uint32_t id, pid_t pid, Rect bounds, std::string title = "", std::int64_t layer = 0,
                         double alpha = 1.0) {
  return WindowInfo{id, pid, layer, bounds, std::move(title), alpha};
}

inline RunningApp app(pid_t pid, std::optional<std::string> bundleIdentifier) {
  RunningApp a;
  a.pid = pid;
  a.bundleIdentifier = std::move(bundleIdentifier);
  return a;
}

inline constexpr pid_t settingsPid = 400;
inline const char* const settingsIdentifier = "com.apple.systempreferences";

}  // namespace vellora::test
