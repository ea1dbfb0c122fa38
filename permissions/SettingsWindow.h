// Where the desktop's settings application shows its window, whether the
// strip of it above the guide's bar is hidden behind another window, and
// where that bar goes. Stateless; called on the main thread by the guide.
// Nothing fails: no settings window is std::nullopt.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/WindowList.h"
#include "platform/Geometry.h"
#include "platform/Platform.h"
#include "platform/Screens.h"

namespace vellora::SettingsWindow {

// The identifiers the settings application runs under, on each desktop.
const std::vector<std::string>& bundleIdentifiers();

struct Current {
  // Screen coordinates: origin at the bottom-left of the primary screen, y up.
  Rect frame;
  // More than half of the watched strip lies behind one window in front.
  bool isCovered = false;
  bool operator==(const Current&) const = default;
};

std::optional<Current> current(Platform& platform);
// The same for a settings application known by other identifiers.
std::optional<Current> current(Platform& platform, const std::vector<std::string>& identifiers);
// The same over hand-made lists: the settings processes, the helper's own
// process, the windows front to back and the screens (the first is primary).
std::optional<Current> current(const std::vector<pid_t>& settingsPids, pid_t ownPid,
                               const std::vector<WindowInfo>& windows, const std::vector<Screen>& screens);

// The bar of the given height under the window frame `under`, both in screen
// coordinates, kept inside the screen that shows most of that window.
Rect barFrame(Platform& platform, double height, const Rect& under);
Rect barFrame(const std::vector<Screen>& screens, double height, const Rect& under);

}  // namespace vellora::SettingsWindow
