// The two system permissions the helper needs, whether each is granted now,
// the settings link for each and the application a person adds to its list.
// Stateless: every answer asks the platform afresh. Safe from any thread;
// nothing here fails (an unreadable window list proves nothing).
#pragma once

#include <array>
#include <set>
#include <string>

#include "platform/Platform.h"

namespace vellora {

enum class Permission { accessibility, screenRecording };

inline constexpr std::array<Permission, 2> allPermissions{Permission::accessibility, Permission::screenRecording};

using PermissionSet = std::set<Permission>;

namespace Permissions {

// The link that opens the permission's privacy list. Where the desktop has
// no such settings pane the link is only data.
std::string settingsURL(Permission permission);

// Where the helper itself is installed: its executable, symbolic links
// resolved.
std::string ownLocation();

// The application a person adds to the permission's list. Screen recording
// goes to the enclosing application when the helper lives two folders deep
// inside one (a folder whose name ends in ".app").
std::string appURL(Permission permission, const std::string& ownLocation);

// The permissions the helper has now. Screen recording also counts as
// granted when a foreign application's window title can be read, since the
// system hides those titles from processes without it.
PermissionSet granted(Platform& platform);

}  // namespace Permissions

}  // namespace vellora
