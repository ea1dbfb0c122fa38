#include "platform/sim/SimWorkspace.h"

#include <algorithm>

namespace vellora::sim {
namespace {

std::pair<std::string, std::string> split(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void SimWorkspace::useLoop(MainLoop& loop) {
  std::scoped_lock hold(lock_);
  loop_ = &loop;
}

void SimWorkspace::setRunning(std::vector<RunningApp> apps) {
  std::scoped_lock hold(lock_);
  running_ = std::move(apps);
}

void SimWorkspace::addRunning(RunningApp app) {
  std::scoped_lock hold(lock_);
  running_.push_back(std::move(app));
}

void SimWorkspace::install(const std::string& path, Bundle bundle) {
  std::scoped_lock hold(lock_);
  bundles_[path] = std::move(bundle);
}

void SimWorkspace::setLocation(const std::string& identifier, std::optional<std::string> path) {
  std::scoped_lock hold(lock_);
  locations_[identifier] = std::move(path);
}

void SimWorkspace::makeUnlistable(const std::string& folder) {
  std::scoped_lock hold(lock_);
  unlistable_.insert(folder);
}

void SimWorkspace::setHomeDirectory(std::string home) {
  std::scoped_lock hold(lock_);
  home_ = std::move(home);
}

std::string SimWorkspace::homeDirectory() {
  std::scoped_lock hold(lock_);
  return home_;
}

std::vector<std::string> SimWorkspace::openedApplications() {
  std::scoped_lock hold(lock_);
  return opened_;
}

std::vector<std::string> SimWorkspace::openedURLs() {
  std::scoped_lock hold(lock_);
  return urls_;
}

std::vector<RunningApp> SimWorkspace::runningApplications() {
  std::scoped_lock hold(lock_);
  return running_;
}

std::optional<RunningApp> SimWorkspace::frontmostApplication() {
  std::scoped_lock hold(lock_);
  for (auto& a : running_)
    if (a.isActive) return a;
  return std::nullopt;
}

std::optional<RunningApp> SimWorkspace::runningApplication(pid_t pid) {
  std::scoped_lock hold(lock_);
  for (auto& a : running_)
    if (a.pid == pid) return a;
  return std::nullopt;
}

std::optional<std::string> SimWorkspace::urlForApplication(const std::string& bundleIdentifier) {
  std::scoped_lock hold(lock_);
  if (auto it = locations_.find(bundleIdentifier); it != locations_.end()) return it->second;
  for (auto& [path, bundle] : bundles_)
    if (bundle.identifier == bundleIdentifier) return path;
  return std::nullopt;
}

std::optional<std::string> SimWorkspace::bundleIdentifierAt(const std::string& path) {
  std::scoped_lock hold(lock_);
  auto it = bundles_.find(path);
  if (it == bundles_.end()) return std::nullopt;
  return it->second.identifier;
}

std::vector<std::string> SimWorkspace::applicationFolders() {
  return {"/Applications", "/System/Applications", "/System/Applications/Utilities", homeDirectory() + "/Applications"};
}

std::optional<std::vector<std::string>> SimWorkspace::contentsOfDirectory(const std::string& path) {
  std::scoped_lock hold(lock_);
  if (unlistable_.count(path)) return std::nullopt;
  std::vector<std::string> entries;
  for (auto& [bundlePath, bundle] : bundles_) {
    auto [folder, name] = split(bundlePath);
    if (folder == path) entries.push_back(name);
  }
  // A folder nothing was installed in does not exist.
  if (entries.empty()) return std::nullopt;
  return entries;
}

std::string SimWorkspace::displayNameAtPath(const std::string& path) {
  std::scoped_lock hold(lock_);
  auto it = bundles_.find(path);
  if (it != bundles_.end() && it->second.displayName) return *it->second.displayName;
  return split(path).second;
}

std::vector<InstalledApp> SimWorkspace::installedApplications() {
  std::vector<InstalledApp> out;
  for (const auto& folder : applicationFolders()) {
    std::scoped_lock hold(lock_);
    // Bundles are kept by path, so each folder's come in name order.
    for (const auto& [path, bundle] : bundles_)
      if (split(path).first == folder) out.push_back({path, bundle.programName, bundle.names});
  }
  return out;
}

std::optional<std::string> SimWorkspace::launchFailure(const std::string& path) {
  std::scoped_lock hold(lock_);
  auto it = bundles_.find(path);
  if (it == bundles_.end() || std::find(opened_.begin(), opened_.end(), path) == opened_.end()) return std::nullopt;
  return it->second.failure;
}

void SimWorkspace::openApplication(const std::string& path, std::function<void()> completion) {
  std::optional<Launch> launch;
  MainLoop* loop;
  {
    std::scoped_lock hold(lock_);
    opened_.push_back(path);
    if (auto it = bundles_.find(path); it != bundles_.end()) launch = it->second.launch;
    loop = loop_;
  }
  auto start = [this, launch] {
    if (launch && launch->startsAfter) addRunning(launch->app);
  };
  if (!loop) {
    start();
    if (!launch || launch->answersAfter) completion();
    return;
  }
  if (launch && launch->startsAfter) loop->after(*launch->startsAfter, start);
  if (!launch)
    loop->after(0.0, std::move(completion));
  else if (launch->answersAfter)
    loop->after(*launch->answersAfter, std::move(completion));
}

void SimWorkspace::openURL(const std::string& url) {
  std::scoped_lock hold(lock_);
  urls_.push_back(url);
}

}  // namespace vellora::sim
