#include "permissions/Permissions.h"

#include <filesystem>
#include <system_error>

#include "apps/Apps.h"
#include "apps/WindowList.h"
#include "platform/Accessibility.h"
#include "platform/ScreenCapture.h"
#include "platform/Workspace.h"

namespace vellora::Permissions {

namespace {

struct Link {
  Permission permission;
  const char* anchor;
};

constexpr Link links[] = {
    {Permission::accessibility, "Privacy_Accessibility"},
    {Permission::screenRecording, "Privacy_ScreenCapture"},
};

constexpr const char* settingsPane = "x-apple.systempreferences:com.apple.preference.security";

// The first foreign, titled, ordinary window proves that titles are not
// being hidden from us. The host's windows do not count: it may share our
// permissions.
bool canReadWindowTitles(Platform& platform) {
  pid_t own = platform.workspace.ownPid();
  for (const WindowInfo& w : onScreenWindows(platform.windows)) {
    if (w.layer != 0 || w.title.empty() || w.pid == own) continue;
    auto app = platform.workspace.runningApplication(w.pid);
    if (app && app->bundleIdentifier && Apps::isOwnIdentifier(*app->bundleIdentifier)) continue;
    return true;
  }
  return false;
}

}  // namespace

std::string settingsURL(Permission permission) {
  for (const Link& link : links)
    if (link.permission == permission) return std::string(settingsPane) + "?" + link.anchor;
  return settingsPane;
}

std::string ownLocation() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "/proc/self/exe";
  return exe.string();
}

std::string appURL(Permission permission, const std::string& ownLocation) {
  if (permission == Permission::accessibility) return ownLocation;
  std::filesystem::path up = std::filesystem::path(ownLocation).lexically_normal();
  if (!up.has_filename()) up = up.parent_path();  // a trailing slash names the same place
  for (int level = 0; level < 3; ++level) up = up.parent_path();
  if (up.extension() == ".app") return up.string();
  return ownLocation;
}

PermissionSet granted(Platform& platform) {
  PermissionSet set;
  if (platform.accessibility.isProcessTrusted()) set.insert(Permission::accessibility);
  if (platform.capture.preflightAccess() || canReadWindowTitles(platform)) set.insert(Permission::screenRecording);
  return set;
}

}  // namespace vellora::Permissions
