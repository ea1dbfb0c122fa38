#include "platform/x11/X11Workspace.h"

#include <unistd.h>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

X11Workspace::X11Workspace(X11Context& context) : context_(context) {}

// Finding running and installed applications is not built yet: the desktop
// looks empty, and nothing is started or opened.
std::vector<RunningApp> X11Workspace::runningApplications() { return {}; }
std::optional<RunningApp> X11Workspace::frontmostApplication() { return std::nullopt; }
std::optional<RunningApp> X11Workspace::runningApplication(pid_t) { return std::nullopt; }
std::optional<std::string> X11Workspace::urlForApplication(const std::string&) { return std::nullopt; }
std::optional<std::string> X11Workspace::bundleIdentifierAt(const std::string&) { return std::nullopt; }
std::vector<std::string> X11Workspace::applicationFolders() { return {}; }
std::string X11Workspace::applicationFileEnding() { return ".desktop"; }
std::optional<std::vector<std::string>> X11Workspace::contentsOfDirectory(const std::string&) { return std::nullopt; }
std::string X11Workspace::displayNameAtPath(const std::string& path) { return path; }

// The completion is a signal only; callers wait for the application to show
// up, which here it never does.
void X11Workspace::openApplication(const std::string&, std::function<void()> completion) {
  if (completion) completion();
}

void X11Workspace::openURL(const std::string&) {}

pid_t X11Workspace::ownPid() { return getpid(); }

}  // namespace vellora::x11
