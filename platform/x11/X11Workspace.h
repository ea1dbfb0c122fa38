// Running and installed applications on a freedesktop desktop: processes
// with windows or on the accessibility bus, desktop entries in the XDG data
// folders. Every call asks afresh; safe from any thread.
#pragma once

#include "platform/Workspace.h"

namespace vellora::x11 {

class X11Context;

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(X11Context& context);

  std::vector<RunningApp> runningApplications() override;
  std::optional<RunningApp> frontmostApplication() override;
  std::optional<RunningApp> runningApplication(pid_t pid) override;
  std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) override;
  std::optional<std::string> bundleIdentifierAt(const std::string& path) override;
  std::vector<std::string> applicationFolders() override;
  std::string applicationFileEnding() override;
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) override;
  std::string displayNameAtPath(const std::string& path) override;
  void openApplication(const std::string& path, std::function<void()> completion) override;
  void openURL(const std::string& url) override;
  pid_t ownPid() override;

 private:
  [[maybe_unused]] X11Context& context_;
};

}  // namespace vellora::x11
