// Models the workspace: running applications, installed application folders
// and what the helper asked it to open. Thread-safe.
#pragma once

#include <map>
#include <mutex>

#include "platform/Workspace.h"

namespace vellora::sim {

class SimWorkspace final : public Workspace {
 public:
  void setRunning(std::vector<RunningApp> apps) {
    std::scoped_lock hold(lock_);
    running_ = std::move(apps);
  }
  std::vector<std::string> openedURLs() {
    std::scoped_lock hold(lock_);
    return urls_;
  }

  std::vector<RunningApp> runningApplications() override {
    std::scoped_lock hold(lock_);
    return running_;
  }
  std::optional<RunningApp> frontmostApplication() override {
    std::scoped_lock hold(lock_);
    for (auto& a : running_)
      if (a.isActive) return a;
    return std::nullopt;
  }
  std::optional<RunningApp> runningApplication(pid_t pid) override {
    std::scoped_lock hold(lock_);
    for (auto& a : running_)
      if (a.pid == pid) return a;
    return std::nullopt;
  }
  std::optional<std::string> urlForApplication(const std::string&) override { return std::nullopt; }
  std::optional<std::string> bundleIdentifierAt(const std::string&) override { return std::nullopt; }
  std::vector<std::string> applicationFolders() override {
    return {"/Applications", "/System/Applications", "/System/Applications/Utilities",
            homeDirectory() + "/Applications"};
  }
  std::string applicationFileEnding() override { return ".app"; }
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string&) override { return std::nullopt; }
  std::string displayNameAtPath(const std::string& path) override {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  void openApplication(const std::string&, std::function<void()> completion) override { completion(); }
  void openURL(const std::string& url) override {
    std::scoped_lock hold(lock_);
    urls_.push_back(url);
  }
  pid_t ownPid() override { return ownPid_; }
  std::string homeDirectory() { return "/Users/person"; }

  pid_t ownPid_ = 99999;

 private:
  std::mutex lock_;
  std::vector<RunningApp> running_;
  std::vector<std::string> urls_;
};

}  // namespace vellora::sim
