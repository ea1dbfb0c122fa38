// Models the workspace: running applications, application bundles installed
// in folders, the workspace's own index of them by identifier, and launches
// that finish on the simulated clock (or never). Records what the helper
// asked it to open. Thread-safe; launch work runs on whichever thread drives
// the SimLoop.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/MainLoop.h"
#include "platform/Workspace.h"

namespace vellora::sim {

class SimWorkspace final : public Workspace {
 public:
  // What opening a bundle does: after `answersAfter` seconds the open request
  // completes and after `startsAfter` seconds `app` runs; either never
  // happens when absent.
  struct Launch {
    RunningApp app;
    std::optional<double> startsAfter = 0.0;
    std::optional<double> answersAfter = 0.0;
  };
  struct Bundle {
    // Absent: the bundle cannot be opened or carries no identifier.
    std::optional<std::string> identifier;
    // Absent: the display name is the last path component.
    std::optional<std::string> displayName;
    std::optional<Launch> launch;
    // The words besides its identifier and file name: the file name of its
    // program, and its names (the shown one first).
    std::optional<std::string> programName = std::nullopt;
    std::vector<std::string> names = {};
    // What it says when a launch of it ends before it runs.
    std::optional<std::string> failure = std::nullopt;
  };

  // Launch timers go through this loop; without one a launch completes and
  // starts at once. Borrowed; must outlive the workspace's use.
  void useLoop(MainLoop& loop);

  void setRunning(std::vector<RunningApp> apps);
  void addRunning(RunningApp app);
  // Installs a bundle at a full path; its folder lists the last component.
  void install(const std::string& path, Bundle bundle);
  // Overrides the workspace's answer for an identifier (nullopt: it knows no
  // location). Without an override, the first installed bundle carrying the
  // identifier is the answer.
  void setLocation(const std::string& identifier, std::optional<std::string> path);
  // A folder that exists but cannot be listed.
  void makeUnlistable(const std::string& folder);
  void setHomeDirectory(std::string home);

  std::vector<std::string> openedApplications();
  std::vector<std::string> openedURLs();

  std::vector<RunningApp> runningApplications() override;
  std::optional<RunningApp> frontmostApplication() override;
  std::optional<RunningApp> runningApplication(pid_t pid) override;
  std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) override;
  std::optional<std::string> bundleIdentifierAt(const std::string& path) override;
  std::vector<std::string> applicationFolders() override;
  std::string applicationFileEnding() override { return ".app"; }
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) override;
  std::string displayNameAtPath(const std::string& path) override;
  std::vector<InstalledApp> installedApplications() override;
  std::optional<std::string> launchFailure(const std::string& path) override;
  void openApplication(const std::string& path, std::function<void()> completion) override;
  void openURL(const std::string& url) override;
  pid_t ownPid() override { return ownPid_; }
  std::string homeDirectory();

  pid_t ownPid_ = 99999;

 private:
  std::mutex lock_;
  MainLoop* loop_ = nullptr;
  std::vector<RunningApp> running_;
  std::map<std::string, Bundle> bundles_;  // by full path
  std::map<std::string, std::optional<std::string>> locations_;
  std::set<std::string> unlistable_;
  std::string home_ = "/Users/person";
  std::vector<std::string> opened_;
  std::vector<std::string> urls_;
};

}  // namespace vellora::sim
