// The app directory: turns a word (identifier, name, file name or executable
// path) into one application, lists the running ones with their windows, and
// owns the rule that the host's own applications are never driven. Stateless:
// every call asks the platform afresh. Called on the server thread; failures
// are HelperError.
#pragma once

#include <optional>
#include <string>

#include "apps/ResolvedApp.h"
#include "platform/Platform.h"
#include "platform/Workspace.h"
#include "wire/Protocol.h"

namespace vellora::Apps {

// The host application's identifier, fixed at build time.
const std::string& hostBundleIdentifier();
// Equal to the host identifier, or below it after a full stop.
bool isOwnIdentifier(const std::string& bundleIdentifier);

Json list(Platform& platform);
ResolvedApp resolve(Platform& platform, const std::string& name);
// The same, against a list of running applications already read.
ResolvedApp resolve(Platform& platform, const std::string& name, const std::vector<RunningApp>& running);
// Starts the application in the background when it is installed but not
// running; blocks for up to about 15 s.
ResolvedApp resolveRunning(Platform& platform, const std::string& name);
bool isOwn(Platform& platform, pid_t pid);
// The same for an application already described.
bool isOwn(Platform& platform, const RunningApp& app);

std::optional<RunningApp> findRunning(Platform& platform, const std::string& name);
std::optional<RunningApp> findRunning(const std::vector<RunningApp>& running, const std::string& name);
std::optional<std::string> installedURL(Platform& platform, const std::string& name);
ResolvedApp checked(const RunningApp& app);

}  // namespace vellora::Apps
