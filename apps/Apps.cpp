#include "apps/Apps.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "apps/WindowList.h"
#include "platform/MainLoop.h"
#include "platform/WindowServer.h"
#include "wire/HelperError.h"

namespace vellora::Apps {
namespace {

constexpr const char* ownWindowsMessage = "Vellora's own windows cannot be controlled";
constexpr double openWaitSeconds = 10.0;
constexpr double startPollSeconds = 5.0;
constexpr double startPollInterval = 0.1;
// How often the wait for the open request's answer looks at its flag; the
// answer usually comes within milliseconds.
constexpr double openWaitInterval = 0.01;

[[noreturn]] void refuseOwn() { throw HelperError(errc::refusedOwnWindow, ownWindowsMessage); }
[[noreturn]] void noMatch(const std::string& name) { throw HelperError(errc::appNotFound, "No app matches " + name); }

bool endsWith(const std::string& s, const std::string& ending) {
  return s.size() >= ending.size() && s.compare(s.size() - ending.size(), ending.size(), ending) == 0;
}

std::string withoutEvery(std::string s, const std::string& part) {
  if (part.empty()) return s;
  for (auto at = s.find(part); at != std::string::npos; at = s.find(part, at)) s.erase(at, part.size());
  return s;
}

Json windowEntry(const WindowInfo& w) {
  // Width and height go out non-negative, with the origin at the top-left
  // corner whichever way the server measured.
  Rect b = w.bounds;
  if (b.width < 0) b = {b.x + b.width, b.y, -b.width, b.height};
  if (b.height < 0) b = {b.x, b.y + b.height, b.width, -b.height};
  return Json{{"window", w.id}, {"title", w.title}, {"bounds", Json::array({b.x, b.y, b.width, b.height})}};
}

// Waits, on the platform clock, until the open request answers or the time
// is up. The answer may come after the wait gave up, so the flag it sets is
// shared rather than on this stack.
void waitForAnswer(Clock& clock, const std::shared_ptr<std::atomic<bool>>& answered) {
  double deadline = clock.now() + openWaitSeconds;
  while (!answered->load() && clock.now() < deadline) clock.sleep(openWaitInterval);
}

}  // namespace

const std::string& hostBundleIdentifier() {
  // Never destroyed: a request may still run while the process ends.
  static const auto& id = *new std::string(VELLORA_HOST_BUNDLE_ID);
  return id;
}

bool isOwnIdentifier(const std::string& bundleIdentifier) {
  const std::string& host = hostBundleIdentifier();
  if (bundleIdentifier == host) return true;
  return bundleIdentifier.size() > host.size() && bundleIdentifier.compare(0, host.size(), host) == 0 &&
         bundleIdentifier[host.size()] == '.';
}

Json list(Platform& platform) {
  auto windows = onScreenWindows(platform.windows);
  Json apps = Json::array();
  for (const auto& app : platform.workspace.runningApplications()) {
    if (app.activationPolicy != activation::regular) continue;
    if (app.bundleIdentifier && isOwnIdentifier(*app.bundleIdentifier)) continue;
    Json entryWindows = Json::array();
    for (const auto& w : windows)
      if (w.pid == app.pid && w.layer == 0) entryWindows.push_back(windowEntry(w));
    apps.push_back(Json{{"appId", app.bundleIdentifier.value_or(app.executablePath.value_or(""))},
                        {"name", app.localizedName.value_or("")},
                        {"frontmost", app.isActive},
                        {"windows", std::move(entryWindows)}});
  }
  return apps;
}

std::optional<RunningApp> findRunning(Platform& platform, const std::string& name) {
  return findRunning(platform.workspace.runningApplications(), name);
}

std::optional<RunningApp> findRunning(const std::vector<RunningApp>& running, const std::string& name) {
  // Each pass looks at the whole list before the next begins: an identifier
  // match anywhere beats a name match earlier in the list.
  static const std::optional<std::string> RunningApp::*const passes[] = {
      &RunningApp::bundleIdentifier, &RunningApp::executablePath, &RunningApp::localizedName};
  for (auto field : passes)
    for (const auto& app : running)
      if (app.activationPolicy != activation::prohibited && app.*field == name) return app;
  return std::nullopt;
}

ResolvedApp checked(const RunningApp& app) {
  if (app.bundleIdentifier && isOwnIdentifier(*app.bundleIdentifier)) refuseOwn();
  ResolvedApp r;
  if (app.bundleIdentifier)
    r.appId = *app.bundleIdentifier;
  else if (app.executablePath)
    r.appId = *app.executablePath;
  else
    r.appId = "pid:" + std::to_string(app.pid);
  r.name = app.localizedName.value_or("app");
  r.pid = app.pid;
  return r;
}

std::optional<std::string> installedURL(Platform& platform, const std::string& name) {
  Workspace& ws = platform.workspace;
  if (auto url = ws.urlForApplication(name))
    if (ws.bundleIdentifierAt(*url) == name) return url;
  const std::string ending = ws.applicationFileEnding();
  const std::string fileName = endsWith(name, ending) ? name : name + ending;
  // Folder entries never hold a path separator, so a word carrying one
  // matches nothing here.
  for (const auto& folder : ws.applicationFolders()) {
    auto entries = ws.contentsOfDirectory(folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (entry != fileName) continue;
      std::string location = folder;
      location.append("/").append(fileName);
      return location;
    }
  }
  // Then the words a person uses, each pass over every installed
  // application before the next: the program's file name (as the
  // executable comes before the name for running ones), the name shown,
  // then its other forms.
  auto installed = ws.installedApplications();
  for (const auto& app : installed)
    if (app.programName == name) return app.path;
  for (const auto& app : installed)
    if (!app.names.empty() && app.names.front() == name) return app.path;
  for (const auto& app : installed)
    if (std::find(app.names.begin(), app.names.end(), name) != app.names.end()) return app.path;
  return std::nullopt;
}

ResolvedApp resolve(Platform& platform, const std::string& name) {
  if (name == wholeComputer) return wholeComputerApp();
  return resolve(platform, name, platform.workspace.runningApplications());
}

ResolvedApp resolve(Platform& platform, const std::string& name, const std::vector<RunningApp>& running) {
  if (name == wholeComputer) return wholeComputerApp();
  if (auto app = findRunning(running, name)) return checked(*app);
  if (auto url = installedURL(platform, name)) {
    Workspace& ws = platform.workspace;
    if (auto id = ws.bundleIdentifierAt(*url)) {
      if (isOwnIdentifier(*id)) refuseOwn();
      return ResolvedApp{*id, withoutEvery(ws.displayNameAtPath(*url), ws.applicationFileEnding()), 0};
    }
  }
  noMatch(name);
}

ResolvedApp resolveRunning(Platform& platform, const std::string& name) {
  if (name == wholeComputer) throw HelperError(errc::badRequest, "name the app this action is for");
  if (auto running = findRunning(platform, name)) return checked(*running);
  ResolvedApp r = resolve(platform, name);
  // A word that names the application only as installed (its program's
  // file name, a translated name) may still mean one that runs: it is not
  // started twice.
  if (auto running = findRunning(platform, r.appId)) return checked(*running);
  auto url = platform.workspace.urlForApplication(r.appId);
  if (!url) noMatch(name);

  auto answered = std::make_shared<std::atomic<bool>>(false);
  platform.workspace.openApplication(*url, [answered] { answered->store(true); });
  waitForAnswer(platform.clock, answered);

  double deadline = platform.clock.now() + startPollSeconds;
  while (platform.clock.now() < deadline) {
    if (auto running = findRunning(platform, r.appId)) return checked(*running);
    platform.clock.sleep(startPollInterval);
  }
  // The application's own last words, when it ended before showing a window.
  auto reason = platform.workspace.launchFailure(*url);
  throw HelperError(errc::appNotFound, r.name + " did not start" + (reason ? ": " + *reason : ""));
}

bool isOwn(Platform& platform, pid_t pid) {
  if (pid == platform.workspace.ownPid()) return true;
  auto app = platform.workspace.runningApplication(pid);
  return app && isOwn(platform, *app);
}

bool isOwn(Platform& platform, const RunningApp& app) {
  if (app.pid == platform.workspace.ownPid()) return true;
  return app.bundleIdentifier && isOwnIdentifier(*app.bundleIdentifier);
}

}  // namespace vellora::Apps
