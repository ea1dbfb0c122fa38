#include "permissions/SettingsWindow.h"

#include <algorithm>

#include "platform/Workspace.h"

namespace vellora::SettingsWindow {

namespace {

constexpr double minimumWidth = 300;
constexpr double minimumHeight = 200;
constexpr double stripInset = 21;
constexpr double stripWidth = 460;
constexpr double coveringShare = 0.5;
constexpr double barWidth = 484;
constexpr double barSideMargin = 12;
constexpr double barGap = 10;
constexpr double screenInset = 6;

double area(const Rect& r) { return r.isEmpty() ? 0 : r.width * r.height; }

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

}  // namespace

const std::vector<std::string>& bundleIdentifiers() {
  // Desktop IDs (desktop file names without ".desktop"), and the lower-cased
  // WM_CLASS names a window of each is known by when no desktop file is found.
  static const std::vector<std::string> ids{
      "com.apple.systempreferences",  // macOS
      "org.gnome.Settings",
      "gnome-control-center",  // GNOME 40 and later, and before
      "xfce-settings-manager",
      "xfce4-settings-manager",  // XFCE
      "systemsettings",
      "org.kde.systemsettings",
      "kdesystemsettings",  // KDE Plasma
      "cinnamon-settings",  // Cinnamon
      "matecc",
      "mate-control-center",    // MATE
      "budgie-control-center",  // Budgie
      "io.elementary.settings",
      "io.elementary.switchboard",  // elementary OS
      "unity-control-center",       // Unity
      "lxqt-config",                // LXQt
  };
  return ids;
}

std::optional<Current> current(Platform& platform) { return current(platform, bundleIdentifiers()); }

std::optional<Current> current(Platform& platform, const std::vector<std::string>& ids) {
  std::vector<pid_t> pids;
  for (const RunningApp& app : platform.workspace.runningApplications())
    if (app.bundleIdentifier && std::find(ids.begin(), ids.end(), *app.bundleIdentifier) != ids.end())
      pids.push_back(app.pid);
  if (pids.empty()) return std::nullopt;
  auto screens = platform.screens.screens();
  if (screens.empty()) return std::nullopt;
  return current(pids, platform.workspace.ownPid(), onScreenWindows(platform.windows), screens);
}

std::optional<Current> current(const std::vector<pid_t>& settingsPids, pid_t ownPid,
                               const std::vector<WindowInfo>& windows, const std::vector<Screen>& screens) {
  if (settingsPids.empty() || screens.empty()) return std::nullopt;
  std::vector<WindowInfo> normal;
  for (const WindowInfo& w : windows)
    if (w.isNormal()) normal.push_back(w);

  // The largest candidate; on equal areas the one nearer the front.
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < normal.size(); ++i) {
    const WindowInfo& w = normal[i];
    if (!contains(settingsPids, w.pid) || !(w.bounds.width > minimumWidth) || !(w.bounds.height > minimumHeight))
      continue;
    if (!chosen || w.bounds.width * w.bounds.height > normal[*chosen].bounds.width * normal[*chosen].bounds.height)
      chosen = i;
  }
  if (!chosen) return std::nullopt;
  const Rect& window = normal[*chosen].bounds;

  Rect strip{window.maxX() - stripInset - stripWidth, window.minY(), stripWidth, window.height};
  double limit = stripWidth * strip.height * coveringShare;
  bool covered = false;
  for (std::size_t i = 0; i < *chosen && !covered; ++i) {
    const WindowInfo& w = normal[i];
    // Other settings windows and the guide's own panel never hide the list.
    if (contains(settingsPids, w.pid) || w.pid == ownPid) continue;
    covered = area(w.bounds.intersected(strip)) > limit;
  }

  double primaryHeight = screens.front().frame.height;
  Rect frame{window.x, primaryHeight - window.maxY(), window.width, window.height};
  return Current{frame, covered};
}

Rect barFrame(Platform& platform, double height, const Rect& under) {
  return barFrame(platform.screens.screens(), height, under);
}

Rect barFrame(const std::vector<Screen>& screens, double height, const Rect& under) {
  Rect usable = under;
  if (!screens.empty()) {
    // A later screen wins only with a strictly larger share of the window.
    std::size_t best = 0;
    double bestArea = area(screens[0].frame.intersected(under));
    for (std::size_t i = 1; i < screens.size(); ++i) {
      double a = area(screens[i].frame.intersected(under));
      if (a > bestArea) best = i, bestArea = a;
    }
    usable = screens[best].frame;
  }
  Rect inside{usable.x + screenInset, usable.y + screenInset, usable.width - 2 * screenInset,
              usable.height - 2 * screenInset};

  double x = under.maxX() - stripInset - stripWidth - barSideMargin;
  if (x < inside.minX()) x = inside.minX();
  // Applied last, so a screen narrower than the bar keeps its right edge.
  if (inside.maxX() - barWidth < x) x = inside.maxX() - barWidth;
  double y = under.minY() - barGap - height;
  if (y < inside.minY()) y = inside.minY();
  return Rect{x, y, barWidth, height};
}

}  // namespace vellora::SettingsWindow
