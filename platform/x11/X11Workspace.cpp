#include "platform/x11/X11Workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11DesktopExec.h"

extern char** environ;

namespace vellora::x11 {
namespace {

constexpr const char* entryGroup = "Desktop Entry";
constexpr const char* entryEnding = ".desktop";
// Subfolders of an applications folder deeper than this are not searched.
constexpr int maxFolderDepth = 4;
// How long a launch may take to report that its program was executed.
constexpr int execReportMilliseconds = 5000;

std::string environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool endsWith(const std::string& s, std::string_view ending) {
  return s.size() >= ending.size() && s.compare(s.size() - ending.size(), ending.size(), ending) == 0;
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> readLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> realPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// The process's start time in clock ticks since boot, which together with
// the pid names one process for good; 0 when it is gone.
unsigned long long startTimeOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  // After the name: state is field 3, start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

bool ownedByUs(pid_t pid) {
  struct stat status {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &status) == 0 && status.st_uid == getuid();
}

std::map<std::string, std::string> environmentOf(pid_t pid, std::initializer_list<const char*> names) {
  std::map<std::string, std::string> out;
  auto data = readFile("/proc/" + std::to_string(pid) + "/environ");
  if (!data) return out;
  std::size_t at = 0;
  while (at < data->size()) {
    auto end = data->find('\0', at);
    if (end == std::string::npos) end = data->size();
    std::string_view item(data->data() + at, end - at);
    for (const char* name : names) {
      std::size_t n = std::strlen(name);
      if (item.size() > n && item.compare(0, n, name) == 0 && item[n] == '=')
        out[name] = std::string(item.substr(n + 1));
    }
    at = end + 1;
  }
  return out;
}

std::optional<std::string> findProgram(const std::string& program) {
  auto runnable = [](const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    // Only absolute paths: a relative one would depend on the helper's
    // working folder.
    if (program[0] != '/' || !runnable(program)) return std::nullopt;
    return program;
  }
  std::string path = environment("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= path.size()) {
    auto end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(at, end - at);
    if (!dir.empty() && dir[0] == '/' && runnable(dir + "/" + program)) return dir + "/" + program;
    at = end + 1;
  }
  return std::nullopt;
}

std::shared_ptr<DesktopEntry> parseEntry(const std::string& path, const std::string& id) {
  GKeyFile* file = g_key_file_new();
  std::shared_ptr<DesktopEntry> entry;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(file, entryGroup)) {
    entry = std::make_shared<DesktopEntry>();
    entry->id = id;
    entry->path = path;
    auto string = [&](const char* key) {
      gchar* v = g_key_file_get_string(file, entryGroup, key, nullptr);
      std::string out = v ? v : "";
      g_free(v);
      return out;
    };
    auto flag = [&](const char* key) { return g_key_file_get_boolean(file, entryGroup, key, nullptr) == TRUE; };
    gchar* name = g_key_file_get_locale_string(file, entryGroup, "Name", nullptr, nullptr);
    entry->name = name ? name : "";
    g_free(name);
    entry->application = string("Type") == "Application";
    entry->exec = string("Exec");
    entry->tryExec = string("TryExec");
    entry->startupWMClass = string("StartupWMClass");
    entry->icon = string("Icon");
    entry->workingDirectory = string("Path");
    entry->hidden = flag("Hidden");
    entry->noDisplay = flag("NoDisplay");
    entry->terminal = flag("Terminal");
  }
  g_key_file_free(file);
  return entry;
}

bool usable(const DesktopEntry& e) { return e.application && !e.hidden; }

// The program an entry runs, as a resolved path; empty when it has none.
std::string programOf(const DesktopEntry& e) {
  auto args = desktopExecArguments(e.exec, {e.name, e.icon});
  if (!args) return "";
  auto program = findProgram(args->front());
  if (!program) return "";
  return realPath(*program).value_or(*program);
}

// Launches argv detached: a new session, standard streams on /dev/null, no
// inherited descriptors, default signal handling. Twice forked so the
// program is nobody's child here and leaves no zombie. Everything the
// children touch is prepared before the first fork; between fork and exec
// they make only async-signal-safe calls. Returns the program's pid, or 0
// when it could not be executed.
pid_t spawnDetached(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& workingDirectory, std::size_t pidVariable) {
  std::vector<std::string> envCopy = env;
  std::vector<char*> argv, envp;
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The program's own pid is written into this variable's value by the
  // grandchild, into room reserved here.
  char* pidSlot = pidVariable < envCopy.size() ? std::strchr(envCopy[pidVariable].data(), '=') : nullptr;
  const char* dir = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
  const char* file = program.c_str();

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return 0;
  struct Message {
    int kind;  // 1: the program's pid; 2: errno of a failed fork or exec
    int value;
  };

  pid_t middle = fork();
  if (middle < 0) {
    close(report[0]);
    close(report[1]);
    return 0;
  }
  if (middle == 0) {
    setsid();
    pid_t child = _Fork();
    if (child == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) sigaction(s, &standard, nullptr);
      if (pidSlot) {
        char digits[24];
        int n = 0;
        for (pid_t p = getpid(); p > 0 && n < 23; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
        char* out = pidSlot + 1;
        while (n > 0) *out++ = digits[--n];
        *out = '\0';
      }
      int keep = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      if (keep >= 0) dup3(keep, 3, O_CLOEXEC);
      close_range(4, ~0U, 0);
      if (dir && chdir(dir) != 0) {
        Message m{2, errno};
        (void)!write(3, &m, sizeof m);
        _exit(127);
      }
      execve(file, argv.data(), envp.data());
      Message m{2, errno};
      (void)!write(3, &m, sizeof m);
      _exit(127);
    }
    Message m = child > 0 ? Message{1, child} : Message{2, errno};
    (void)!write(report[1], &m, sizeof m);
    _exit(0);
  }

  close(report[1]);
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t launched = 0;
  bool failed = false;
  Message m{};
  std::size_t have = 0;
  pollfd p{report[0], POLLIN, 0};
  // The pipe closes when the program has been executed (close-on-exec) or
  // the grandchild exited.
  while (poll(&p, 1, execReportMilliseconds) > 0) {
    ssize_t n = read(report[0], reinterpret_cast<char*>(&m) + have, sizeof m - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof m) continue;
    have = 0;
    if (m.kind == 1) launched = m.value;
    if (m.kind == 2) failed = true;
  }
  close(report[0]);
  return failed ? 0 : launched;
}

}  // namespace

struct X11Workspace::CachedEntry {
  struct stat status {};
  std::shared_ptr<const DesktopEntry> entry;  // null: not a desktop entry
};

X11Workspace::X11Workspace(X11Context& context) : context_(context), windows_(context) {}
X11Workspace::~X11Workspace() = default;

std::vector<std::string> X11Workspace::applicationFolders() {
  std::vector<std::string> out;
  auto add = [&](std::string base) {
    // The base directory rules accept absolute paths only.
    if (base.empty() || base[0] != '/') return;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/applications";
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  };
  std::string home = environment("XDG_DATA_HOME");
  if (home.empty() || home[0] != '/') {
    std::string h = environment("HOME");
    home = h.empty() ? "" : h + "/.local/share";
  }
  add(home);
  std::string dirs = environment("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share/:/usr/share/";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    add(dirs.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string X11Workspace::applicationFileEnding() { return entryEnding; }

std::optional<std::vector<std::string>> X11Workspace::contentsOfDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<const DesktopEntry> X11Workspace::entryAt(const std::string& path, const std::string& id) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  {
    std::scoped_lock hold(lock_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second->status.st_mtim.tv_sec == status.st_mtim.tv_sec &&
        it->second->status.st_mtim.tv_nsec == status.st_mtim.tv_nsec && it->second->status.st_size == status.st_size &&
        it->second->status.st_ino == status.st_ino && it->second->entry && it->second->entry->id == id)
      return it->second->entry;
  }
  auto cached = std::make_shared<CachedEntry>();
  cached->status = status;
  cached->entry = parseEntry(path, id);
  std::scoped_lock hold(lock_);
  entries_[path] = cached;
  return cached->entry;
}

std::vector<std::shared_ptr<const DesktopEntry>> X11Workspace::installedEntries() {
  std::vector<std::shared_ptr<const DesktopEntry>> out;
  std::set<std::string> seen;
  struct Walker {
    X11Workspace& self;
    std::vector<std::shared_ptr<const DesktopEntry>>& out;
    std::set<std::string>& seen;
    void walk(const std::string& folder, const std::string& prefix, int depth) {
      auto names = self.contentsOfDirectory(folder);
      if (!names) return;
      for (const auto& name : *names) {
        if (name.empty() || name[0] == '.') continue;
        std::string path = folder + "/" + name;
        if (endsWith(name, entryEnding)) {
          std::string id = desktopIdOf(prefix + name);
          if (seen.count(id)) continue;
          auto entry = self.entryAt(path, id);
          if (!entry) continue;
          // A hidden entry still claims its ID: it deletes the ones below.
          seen.insert(id);
          if (usable(*entry)) out.push_back(entry);
        } else if (depth < maxFolderDepth) {
          struct stat status {};
          if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) walk(path, prefix + name + "/", depth + 1);
        }
      }
    }
  } walker{*this, out, seen};
  for (const auto& folder : applicationFolders()) walker.walk(folder, "", 0);
  return out;
}

std::optional<std::string> X11Workspace::idOfPath(const std::string& path) {
  if (!endsWith(path, entryEnding)) return std::nullopt;
  for (const auto& folder : applicationFolders()) {
    if (path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
      std::string relative = path.substr(folder.size() + 1);
      if (relative.find("/.") != std::string::npos || relative[0] == '.' || relative.find("..") != std::string::npos)
        return std::nullopt;
      return desktopIdOf(relative);
    }
  }
  return std::nullopt;
}

std::optional<std::string> X11Workspace::urlForApplication(const std::string& bundleIdentifier) {
  if (bundleIdentifier.empty()) return std::nullopt;
  for (const auto& e : installedEntries())
    if (e->id == bundleIdentifier) return e->path;
  return std::nullopt;
}

std::optional<std::string> X11Workspace::bundleIdentifierAt(const std::string& path) {
  auto id = idOfPath(path);
  if (!id) return std::nullopt;
  auto entry = entryAt(path, *id);
  if (!entry || !usable(*entry)) return std::nullopt;
  return entry->id;
}

std::string X11Workspace::displayNameAtPath(const std::string& path) {
  if (auto id = idOfPath(path))
    if (auto entry = entryAt(path, *id); entry && !entry->name.empty()) return entry->name;
  return baseName(path);
}

void X11Workspace::rememberLaunch(pid_t pid, const std::string& id) {
  unsigned long long start = startTimeOf(pid);
  std::scoped_lock hold(lock_);
  for (auto it = launched_.begin(); it != launched_.end();) {
    // Forget processes that have ended, so the table stays small.
    if (kill(it->first, 0) != 0 && errno == ESRCH)
      it = launched_.erase(it);
    else
      ++it;
  }
  launched_[pid] = Launch{id, start};
}

std::optional<std::string> X11Workspace::launchedId(pid_t pid, unsigned long long startTime) {
  std::scoped_lock hold(lock_);
  auto it = launched_.find(pid);
  if (it == launched_.end() || it->second.startTime != startTime) return std::nullopt;
  return it->second.id;
}

std::vector<RunningApp> X11Workspace::runningApplications() {
  X11WindowScan scan = windows_.scan(false);
  struct Process {
    pid_t pid;
    unsigned long long start;
    std::vector<const X11Window*> windows;
  };
  std::unordered_map<pid_t, std::size_t> index;
  std::vector<Process> processes;
  pid_t activePid = 0;
  for (const auto& w : scan.windows) {
    if (w.pid <= 0) continue;
    if (w.id == scan.activeWindow) activePid = w.pid;
    auto it = index.find(w.pid);
    if (it == index.end()) {
      if (!ownedByUs(w.pid)) continue;
      it = index.emplace(w.pid, processes.size()).first;
      processes.push_back({w.pid, startTimeOf(w.pid), {}});
    }
    processes[it->second].windows.push_back(&w);
  }
  // Launch order, as the person started them.
  std::sort(processes.begin(), processes.end(),
            [](const Process& a, const Process& b) { return std::tie(a.start, a.pid) < std::tie(b.start, b.pid); });

  auto entries = installedEntries();
  std::unordered_map<std::string, std::shared_ptr<const DesktopEntry>> byId;
  for (const auto& e : entries) byId.emplace(e->id, e);
  std::unordered_map<std::string, std::string> programs;  // entry ID to program, filled on demand
  auto program = [&](const DesktopEntry& e) -> const std::string& {
    auto it = programs.find(e.id);
    if (it == programs.end()) it = programs.emplace(e.id, programOf(e)).first;
    return it->second;
  };

  std::vector<RunningApp> out;
  for (const auto& p : processes) {
    if (p.start == 0) continue;  // ended meanwhile
    RunningApp app;
    app.pid = p.pid;
    app.isActive = p.pid == activePid;
    std::string procDir = "/proc/" + std::to_string(p.pid);
    app.executablePath = readLink(procDir + "/exe");

    std::shared_ptr<const DesktopEntry> entry;
    std::optional<std::string> id;
    auto env = environmentOf(p.pid, {"GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID"});
    if (auto file = env.find("GIO_LAUNCHED_DESKTOP_FILE"); file != env.end() && !file->second.empty()) {
      auto pidIt = env.find("GIO_LAUNCHED_DESKTOP_FILE_PID");
      if (pidIt == env.end() || pidIt->second == std::to_string(p.pid)) {
        id = idOfPath(file->second);
        if (!id && endsWith(file->second, entryEnding)) id = desktopIdOf(baseName(file->second));
        if (id) entry = entryAt(file->second, *id);
        if (entry && !usable(*entry)) entry = nullptr;
        if (auto it = byId.find(id.value_or("")); !entry && it != byId.end()) entry = it->second;
      }
    }
    if (!id) {
      id = launchedId(p.pid, p.start);
      if (id)
        if (auto it = byId.find(*id); it != byId.end()) entry = it->second;
    }
    auto firstEntry = [&](auto&& matches) -> std::shared_ptr<const DesktopEntry> {
      for (const auto& e : entries)
        if (matches(*e)) return e;
      return nullptr;
    };
    if (!id) {
      for (const auto* w : p.windows) {
        if (auto it = byId.find(w->gtkApplicationId); !w->gtkApplicationId.empty() && it != byId.end()) {
          entry = it->second;
          break;
        }
      }
    }
    if (!id && !entry) {
      for (const auto* w : p.windows) {
        for (const std::string* wmClass : {&w->className, &w->instanceName}) {
          if (wmClass->empty()) continue;
          entry = firstEntry([&](const DesktopEntry& e) { return e.startupWMClass == *wmClass; });
          if (entry) break;
        }
        if (entry) break;
      }
    }
    if (!id && !entry) {
      for (const auto* w : p.windows) {
        for (const std::string* wmClass : {&w->instanceName, &w->className}) {
          if (wmClass->empty()) continue;
          std::string wanted = lowered(*wmClass);
          entry = firstEntry([&](const DesktopEntry& e) { return lowered(e.id) == wanted; });
          if (entry) break;
        }
        if (entry) break;
      }
    }
    if (!id && !entry && app.executablePath) {
      std::string exe = realPath(procDir + "/exe").value_or(*app.executablePath);
      entry = firstEntry([&](const DesktopEntry& e) {
        const std::string& prog = program(e);
        return !prog.empty() && prog == exe;
      });
    }
    if (!id && entry) id = entry->id;
    app.bundleIdentifier = id;

    std::string className;
    for (const auto* w : p.windows)
      if (className.empty()) className = w->className;
    if (entry && !entry->name.empty())
      app.localizedName = entry->name;
    else if (!className.empty())
      app.localizedName = className;
    else if (auto comm = readFile(procDir + "/comm")) {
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
    out.push_back(std::move(app));
  }
  return out;
}

std::optional<RunningApp> X11Workspace::frontmostApplication() {
  for (auto& app : runningApplications())
    if (app.isActive) return app;
  return std::nullopt;
}

std::optional<RunningApp> X11Workspace::runningApplication(pid_t pid) {
  for (auto& app : runningApplications())
    if (app.pid == pid) return app;
  return std::nullopt;
}

void X11Workspace::openApplication(const std::string& path, std::function<void()> completion) {
  auto id = idOfPath(path);
  auto entry = id ? entryAt(path, *id) : nullptr;
  pid_t launched = 0;
  // Entries that need a terminal are not started: the helper has none to
  // give them, and they would have no window to be found by.
  if (entry && usable(*entry) && !entry->terminal && (entry->tryExec.empty() || findProgram(entry->tryExec))) {
    auto args = desktopExecArguments(entry->exec, {entry->name, entry->icon});
    auto program = args ? findProgram(args->front()) : std::nullopt;
    if (program) {
      std::vector<std::string> env;
      for (char** e = environ; e && *e; ++e) {
        std::string_view item(*e);
        // No startup notification: nobody here would end it.
        if (item.starts_with("DESKTOP_STARTUP_ID=") || item.starts_with("GIO_LAUNCHED_DESKTOP_FILE=") ||
            item.starts_with("GIO_LAUNCHED_DESKTOP_FILE_PID="))
          continue;
        env.emplace_back(item);
      }
      env.push_back("GIO_LAUNCHED_DESKTOP_FILE=" + path);
      env.push_back("GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::string(20, ' '));
      launched = spawnDetached(*program, *args, env, entry->workingDirectory, env.size() - 1);
    }
  }
  if (launched > 0) rememberLaunch(launched, *id);
  if (completion) completion();
}

void X11Workspace::openURL(const std::string& url) {
  // The desktop's handler for the address's scheme, started the way the
  // desktop starts it (no shell); the address is one argument.
  g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr);
}

pid_t X11Workspace::ownPid() { return getpid(); }

}  // namespace vellora::x11
