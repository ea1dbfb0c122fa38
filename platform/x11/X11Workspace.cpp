#include "platform/x11/X11Workspace.h"

#include <gio/gio.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "platform/x11/X11AsciiText.h"
#include "platform/x11/X11DesktopExec.h"
#include "platform/x11/X11LaunchEnvironment.h"
#include "platform/x11/X11Processes.h"

extern char** environ;

namespace vellora::x11 {
namespace {

// How far up the parents of a window's process a launch looks for the
// process it started.
constexpr int launchAncestry = 8;
// How many launches are remembered.
constexpr std::size_t maxLaunches = 64;

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

X11Workspace::X11Workspace(X11Context& context) : windows_(context), launcher_(context) {}
X11Workspace::~X11Workspace() = default;

std::vector<std::string> X11Workspace::applicationFolders() { return entries_.applicationFolders(); }

std::string X11Workspace::applicationFileEnding() { return desktopEntryEnding; }

std::optional<std::vector<std::string>> X11Workspace::contentsOfDirectory(const std::string& path) {
  return entries_.contentsOfDirectory(path);
}

// What does not change while a process lives.
struct X11Workspace::ProcessFacts {
  unsigned long long start = 0;
  std::optional<std::string> executablePath;  // /proc/<pid>/exe as the link reads
  std::string resolvedExecutable;             // its real path, or the link when that fails
  // GIO_LAUNCHED_DESKTOP_FILE when set, non-empty and meant for this very
  // process.
  std::optional<std::string> launchedFile;
};

// The entry a process's launched file names, for one catalog.
struct X11Workspace::ProcessMatch {
  std::uint64_t generation = 0;
  std::optional<std::string> id;
  std::shared_ptr<const DesktopEntry> entry;
};

struct X11Workspace::Process {
  pid_t pid;
  unsigned long long start;
  std::vector<const X11Window*> windows;
};

std::vector<std::shared_ptr<const DesktopEntry>> X11Workspace::installedEntries() {
  return entries_.catalog()->entries;
}

std::vector<InstalledApp> X11Workspace::installedApplications() {
  std::vector<InstalledApp> out;
  for (const auto& e : installedEntries()) {
    InstalledApp app;
    app.path = e->path;
    if (std::string program = programNameOf(*e); !program.empty()) app.programName = program;
    if (!e->name.empty()) app.names.push_back(e->name);
    app.names.insert(app.names.end(), e->otherNames.begin(), e->otherNames.end());
    out.push_back(std::move(app));
  }
  return out;
}

X11Workspace::KnownProcess X11Workspace::factsOf(pid_t pid, unsigned long long start, const Catalog& catalog) {
  KnownProcess known;
  {
    std::scoped_lock hold(lock_);
    if (auto it = processes_.find(pid); it != processes_.end() && it->second.facts->start == start) known = it->second;
  }
  bool changed = false;
  if (!known.facts) {
    auto facts = std::make_shared<ProcessFacts>();
    facts->start = start;
    std::string procDir = "/proc/" + std::to_string(pid);
    facts->executablePath = readLink(procDir + "/exe");
    if (facts->executablePath) facts->resolvedExecutable = realPath(procDir + "/exe").value_or(*facts->executablePath);
    auto env = environmentOf(pid, {"GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID"});
    if (auto file = env.find("GIO_LAUNCHED_DESKTOP_FILE"); file != env.end() && !file->second.empty()) {
      auto pidIt = env.find("GIO_LAUNCHED_DESKTOP_FILE_PID");
      if (pidIt == env.end() || pidIt->second == std::to_string(pid)) facts->launchedFile = file->second;
    }
    known.facts = std::move(facts);
    known.match = nullptr;
    changed = true;
  }
  if (!known.match || known.match->generation != catalog.generation) {
    auto match = std::make_shared<ProcessMatch>();
    match->generation = catalog.generation;
    if (const auto& file = known.facts->launchedFile) {
      auto& id = match->id;
      auto& entry = match->entry;
      id = entries_.idOfPath(*file);
      if (!id && endsWith(*file, desktopEntryEnding)) id = desktopIdOf(baseName(*file));
      if (id) entry = entries_.entryAt(*file, *id);
      if (entry && !usable(*entry)) entry = nullptr;
      if (auto it = catalog.byId.find(id.value_or("")); !entry && it != catalog.byId.end()) entry = it->second;
    }
    known.match = std::move(match);
    changed = true;
  }
  if (changed) {
    std::scoped_lock hold(lock_);
    processes_[pid] = known;
  }
  return known;
}

std::optional<std::string> X11Workspace::urlForApplication(const std::string& bundleIdentifier) {
  if (bundleIdentifier.empty()) return std::nullopt;
  for (const auto& e : installedEntries())
    if (e->id == bundleIdentifier) return e->path;
  return std::nullopt;
}

std::optional<std::string> X11Workspace::bundleIdentifierAt(const std::string& path) {
  auto id = entries_.idOfPath(path);
  if (!id) return std::nullopt;
  auto entry = entries_.entryAt(path, *id);
  if (!entry || !usable(*entry)) return std::nullopt;
  return entry->id;
}

std::string X11Workspace::displayNameAtPath(const std::string& path) {
  if (auto id = entries_.idOfPath(path))
    if (auto entry = entries_.entryAt(path, *id); entry && !entry->name.empty()) return entry->name;
  return baseName(path);
}

void X11Workspace::rememberLaunch(pid_t pid, const std::string& id) {
  unsigned long long start = startTimeOf(pid, false).value_or(0);
  pid_t session = getsid(pid);
  std::scoped_lock hold(lock_);
  // The oldest launches are forgotten, so the table stays small; their apps
  // are still named by what the other rules find.
  while (launched_.size() >= maxLaunches) launched_.erase(launched_.begin());
  launched_.push_back(Launch{pid, session, id, start});
}

std::optional<std::string> X11Workspace::launchedId(pid_t pid, unsigned long long startTime) {
  // Every launch runs in a session of its own: whatever the started
  // program ran (a wrapper script's browser, its helpers) belongs to it.
  pid_t session = getsid(pid);
  std::scoped_lock hold(lock_);
  for (auto it = launched_.rbegin(); it != launched_.rend(); ++it) {
    if (it->pid == pid && it->startTime == startTime) return it->id;
    if (session > 1 && it->session == session) return it->id;
  }
  return std::nullopt;
}

std::vector<RunningApp> X11Workspace::runningApplications() {
  auto shared = windows_.snapshot(false);
  const X11WindowScan& scan = *shared;
  std::unordered_map<pid_t, std::size_t> index;
  std::vector<Process> processes;
  pid_t activePid = 0;
  for (const auto& w : scan.windows) {
    if (w.pid <= 0) continue;
    if (w.id == scan.activeWindow) activePid = w.pid;
    auto it = index.find(w.pid);
    if (it == index.end()) {
      auto start = startTimeOf(w.pid, true);
      if (!start) continue;
      it = index.emplace(w.pid, processes.size()).first;
      processes.push_back({w.pid, *start, {}});
    }
    auto& shown = processes[it->second].windows;
    if (std::none_of(shown.begin(), shown.end(),
                     [&](const X11Window* kind) { return X11ProcessWindows::sameKind(*kind, w); }))
      shown.push_back(&w);
  }
  // Launch order, as the person started them.
  std::sort(processes.begin(), processes.end(),
            [](const Process& a, const Process& b) { return std::tie(a.start, a.pid) < std::tie(b.start, b.pid); });

  auto known = entries_.catalog();
  std::vector<RunningApp> out;
  for (const auto& p : processes) {
    if (p.start == 0) continue;  // ended meanwhile
    out.push_back(describe(p, activePid, *known));
  }
  // Processes no longer showing windows are forgotten, so the table stays
  // small and a reused pid is never taken for its predecessor.
  std::unordered_map<pid_t, unsigned long long> starts;
  for (const auto& p : processes) starts.emplace(p.pid, p.start);
  std::scoped_lock hold(lock_);
  for (auto it = processes_.begin(); it != processes_.end();) {
    auto at = starts.find(it->first);
    if (at == starts.end() || at->second != it->second.facts->start)
      it = processes_.erase(it);
    else
      ++it;
  }
  return out;
}

RunningApp X11Workspace::describe(const Process& p, pid_t activePid, const Catalog& catalog) {
  RunningApp app;
  app.pid = p.pid;
  app.isActive = p.pid == activePid;
  KnownProcess known = factsOf(p.pid, p.start, catalog);
  const ProcessFacts& facts = *known.facts;
  app.executablePath = facts.executablePath;

  std::shared_ptr<const DesktopEntry> entry = known.match->entry;
  std::optional<std::string> id = known.match->id;
  const auto& byId = catalog.byId;
  if (!id) {
    id = launchedId(p.pid, p.start);
    if (id)
      if (auto it = byId.find(*id); it != byId.end()) entry = it->second;
  }
  if (!id) {
    for (const auto* w : p.windows) {
      if (auto it = byId.find(w->gtkApplicationId); !w->gtkApplicationId.empty() && it != byId.end()) {
        entry = it->second;
        break;
      }
    }
  }
  // The first window, then the first of its names, that some entry claims.
  auto firstClaimed = [&](const auto& table, auto first, auto second, auto key) {
    for (const auto* w : p.windows) {
      for (const std::string* wmClass : {&(w->*first), &(w->*second)}) {
        if (wmClass->empty()) continue;
        if (auto it = table.find(key(*wmClass)); it != table.end()) return it->second;
      }
    }
    return std::shared_ptr<const DesktopEntry>();
  };
  auto same = [](const std::string& s) { return s; };
  if (!id && !entry)
    entry = firstClaimed(catalog.byStartupWMClass, &X11Window::className, &X11Window::instanceName, same);
  if (!id && !entry)
    entry = firstClaimed(catalog.byLoweredId, &X11Window::instanceName, &X11Window::className, lowered);
  if (!id && !entry && facts.executablePath) entry = entries_.exeEntry(catalog, facts.resolvedExecutable);
  if (!id && entry) id = entry->id;
  app.bundleIdentifier = id;

  std::string className;
  for (const auto* w : p.windows)
    if (className.empty()) className = w->className;
  if (entry && !entry->name.empty())
    app.localizedName = entry->name;
  else if (!className.empty())
    app.localizedName = className;
  else if (auto comm = readFile("/proc/" + std::to_string(p.pid) + "/comm")) {
    std::string name = *comm;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) app.localizedName = name;
  }

  bool normalWindow = std::any_of(p.windows.begin(), p.windows.end(),
                                  [](const X11Window* w) { return !w->overrideRedirect && w->normalType; });
  // The helper runs as an accessory whatever windows it shows (the
  // overlay, the permission guide).
  if (p.pid == getpid())
    app.activationPolicy = activation::accessory;
  else if (normalWindow || (entry && !entry->noDisplay))
    app.activationPolicy = activation::regular;
  else if (entry || !p.windows.empty())
    app.activationPolicy = activation::accessory;
  else
    app.activationPolicy = activation::prohibited;
  // An absolute file, or a name the icon theme resolves (the panels load
  // either).
  if (entry && !entry->icon.empty()) app.iconPath = entry->icon;
  return app;
}

// One process of the scan, described as in the whole list, without looking
// at the others.
std::optional<RunningApp> X11Workspace::onlyProcess(const X11WindowScan& scan, pid_t pid, pid_t activePid) {
  Process p{pid, 0, {}};
  for (const auto& w : scan.windows)
    if (w.pid == pid) p.windows.push_back(&w);
  return onlyProcess(std::move(p), activePid);
}

std::optional<RunningApp> X11Workspace::onlyProcess(Process p, pid_t activePid) {
  if (p.pid <= 0 || p.windows.empty()) return std::nullopt;
  p.start = startTimeOf(p.pid, true).value_or(0);
  if (p.start == 0) return std::nullopt;
  return describe(p, activePid, *entries_.catalog());
}

std::optional<RunningApp> X11Workspace::onlyProcess(const X11ProcessWindows& windows, pid_t pid) {
  // The first window of each kind tells the process apart as all of its
  // windows would.
  Process p{pid, 0, {}};
  for (const auto& w : windows.kinds) p.windows.push_back(&w);
  return onlyProcess(std::move(p), windows.activePid);
}

std::optional<RunningApp> X11Workspace::frontmostApplication() {
  auto windows = windows_.processWindows(std::nullopt);
  return onlyProcess(*windows, windows->activePid);
}

std::optional<RunningApp> X11Workspace::runningApplication(pid_t pid) {
  return onlyProcess(*windows_.processWindows(pid), pid);
}

void X11Workspace::openApplication(const std::string& path, std::function<void()> completion) {
  auto id = entries_.idOfPath(path);
  auto entry = id ? entries_.entryAt(path, *id) : nullptr;
  {
    std::scoped_lock hold(lock_);
    failures_.erase(path);
  }
  // Entries that need a terminal are not started: the helper has none to
  // give them, and they would have no window to be found by.
  if (entry && usable(*entry) && !entry->terminal && (entry->tryExec.empty() || findProgram(entry->tryExec))) {
    auto args = desktopExecArguments(entry->exec, {entry->name, entry->icon});
    auto program = args ? findProgram(args->front()) : std::nullopt;
    if (program) {
      *args = launchArguments(std::move(*args), *program);
      std::vector<std::string_view> base;
      for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
      std::vector<std::string> env = launchEnvironment(base, path);
      launcher_.publishAccessibilityBus();
      // A window is the launched application's when its process is the one
      // started, descends from it, or is named by the same entry (a running
      // instance it handed its work to).
      std::unordered_map<pid_t, bool> known;
      auto belongs = [&](const X11WindowScan& scan, pid_t started, pid_t owner) {
        if (owner == started) return true;
        if (auto it = known.find(owner); it != known.end()) return it->second;
        bool mine = false;
        pid_t p = owner;
        for (int i = 0; i < launchAncestry && p > 1 && !mine; ++i) mine = (p = parentOf(p)) == started;
        if (!mine) {
          auto app = onlyProcess(scan, owner, 0);
          mine = app && app->bundleIdentifier == *id;
        }
        known.emplace(owner, mine);
        return mine;
      };
      X11Launcher::Outcome outcome =
          launcher_.launch(*program, *args, env, env.size() - 1, entry->workingDirectory, belongs);
      if (outcome.pid > 0) rememberLaunch(outcome.pid, *id);
      if (outcome.ended && outcome.reason) {
        std::scoped_lock hold(lock_);
        failures_[path] = *outcome.reason;
      }
    }
  }
  if (completion) completion();
}

std::optional<std::string> X11Workspace::launchFailure(const std::string& path) {
  std::scoped_lock hold(lock_);
  auto it = failures_.find(path);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void X11Workspace::openURL(const std::string& url) {
  // The desktop's handler for the address's scheme, started the way the
  // desktop starts it (no shell); the address is one argument.
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

pid_t X11Workspace::ownPid() { return getpid(); }

}  // namespace vellora::x11
