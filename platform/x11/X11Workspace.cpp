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
// the pid names one process for good; 0 when it is gone. With `ownOnly`,
// nullopt when the process is not the person's (its /proc files belong to
// its owner). Read on every call for every windowed process: one open, one
// read.
std::optional<unsigned long long> startTimeOf(pid_t pid, bool ownOnly) {
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ownOnly ? std::nullopt : std::optional<unsigned long long>(0);
  struct stat status {};
  if (ownOnly && (fstat(fd, &status) != 0 || status.st_uid != getuid())) {
    close(fd);
    return std::nullopt;
  }
  char buffer[1024];
  ssize_t n = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (n <= 0) return 0;
  std::string_view stat(buffer, static_cast<std::size_t>(n));
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 > stat.size()) return 0;
  // After the name: state is field 3, start time field 22.
  std::size_t at = paren + 2;
  for (int i = 3; i <= 22; ++i) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    if (at >= stat.size()) return 0;
    auto end = stat.find(' ', at);
    if (end == std::string_view::npos) end = stat.size();
    if (i == 22) return std::strtoull(std::string(stat.substr(at, end - at)).c_str(), nullptr, 10);
    at = end;
  }
  return 0;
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

namespace {

// A folder as it was when the catalog was built: any entry added, removed
// or renamed in it changes its modification time.
struct FolderStamp {
  std::string path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
};

FolderStamp stampOf(const std::string& path) {
  FolderStamp s;
  s.path = path;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    s.exists = true;
    s.device = status.st_dev;
    s.inode = status.st_ino;
    s.modified = status.st_mtim;
  }
  return s;
}

bool sameStamp(const FolderStamp& a, const FolderStamp& b) {
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

// Folder times tick coarsely: a change in the same tick as the one seen
// would leave the time as it was, so a catalog that saw a folder changed
// this recently is not trusted again.
constexpr time_t settledSeconds = 2;

}  // namespace

struct X11Workspace::Catalog {
  std::uint64_t generation = 0;
  std::vector<std::string> folders;  // the application folders it was built from
  std::vector<FolderStamp> stamps;   // every folder walked
  bool settled = true;
  std::vector<std::shared_ptr<const DesktopEntry>> entries;  // usable ones, first folder winning
  std::unordered_map<std::string, std::shared_ptr<const DesktopEntry>> byId;
  // The first entry with a StartupWMClass, and with a lower-cased ID.
  std::unordered_map<std::string, std::shared_ptr<const DesktopEntry>> byStartupWMClass, byLoweredId;
};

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

std::vector<std::shared_ptr<const DesktopEntry>> X11Workspace::installedEntries() { return catalog()->entries; }

std::shared_ptr<const X11Workspace::Catalog> X11Workspace::catalog() {
  auto folders = applicationFolders();
  std::shared_ptr<const Catalog> current;
  {
    std::scoped_lock hold(lock_);
    current = catalog_;
  }
  if (current && current->settled && current->folders == folders &&
      std::all_of(current->stamps.begin(), current->stamps.end(),
                  [](const FolderStamp& s) { return sameStamp(s, stampOf(s.path)); }))
    return current;
  return buildCatalog(std::move(folders));
}

std::shared_ptr<const X11Workspace::Catalog> X11Workspace::buildCatalog(std::vector<std::string> folders) {
  auto fresh = std::make_shared<Catalog>();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::set<std::string> seen;
  struct Walker {
    X11Workspace& self;
    Catalog& catalog;
    std::set<std::string>& seen;
    void walk(const std::string& folder, const std::string& prefix, int depth) {
      // Stamped before it is read, so that a change while reading shows.
      catalog.stamps.push_back(stampOf(folder));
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
          if (usable(*entry)) catalog.entries.push_back(entry);
        } else if (depth < maxFolderDepth) {
          struct stat status {};
          if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) walk(path, prefix + name + "/", depth + 1);
        }
      }
    }
  } walker{*this, *fresh, seen};
  for (const auto& folder : folders) walker.walk(folder, "", 0);
  fresh->folders = std::move(folders);
  for (const auto& s : fresh->stamps)
    if (s.exists && s.modified.tv_sec + settledSeconds >= now.tv_sec) fresh->settled = false;
  for (const auto& e : fresh->entries) {
    fresh->byId.emplace(e->id, e);
    if (!e->startupWMClass.empty()) fresh->byStartupWMClass.emplace(e->startupWMClass, e);
    fresh->byLoweredId.emplace(lowered(e->id), e);
  }
  std::scoped_lock hold(lock_);
  fresh->generation = ++generations_;
  catalog_ = fresh;
  programs_.clear();
  exeEntries_.clear();
  return fresh;
}

std::string X11Workspace::programOf(const DesktopEntry& e) {
  auto args = desktopExecArguments(e.exec, {e.name, e.icon});
  if (!args) return "";
  std::string key = environment("PATH");
  key.push_back('\0');
  key += args->front();
  {
    std::scoped_lock hold(lock_);
    if (auto it = programs_.find(key); it != programs_.end()) return it->second;
  }
  auto program = findProgram(args->front());
  std::string resolved = program ? realPath(*program).value_or(*program) : "";
  std::scoped_lock hold(lock_);
  programs_.emplace(std::move(key), resolved);
  return resolved;
}

std::shared_ptr<const DesktopEntry> X11Workspace::exeEntry(const Catalog& catalog, const std::string& exe) {
  {
    std::scoped_lock hold(lock_);
    if (auto it = exeEntries_.find(exe); it != exeEntries_.end() && it->second.first == catalog.generation)
      return it->second.second;
  }
  std::shared_ptr<const DesktopEntry> found;
  for (const auto& e : catalog.entries) {
    std::string program = programOf(*e);
    if (!program.empty() && program == exe) {
      found = e;
      break;
    }
  }
  std::scoped_lock hold(lock_);
  exeEntries_[exe] = {catalog.generation, found};
  return found;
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
      id = idOfPath(*file);
      if (!id && endsWith(*file, entryEnding)) id = desktopIdOf(baseName(*file));
      if (id) entry = entryAt(*file, *id);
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
  unsigned long long start = startTimeOf(pid, false).value_or(0);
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
    processes[it->second].windows.push_back(&w);
  }
  // Launch order, as the person started them.
  std::sort(processes.begin(), processes.end(),
            [](const Process& a, const Process& b) { return std::tie(a.start, a.pid) < std::tie(b.start, b.pid); });

  auto known = catalog();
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
  if (!id && !entry && facts.executablePath) entry = exeEntry(catalog, facts.resolvedExecutable);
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
  if (pid <= 0) return std::nullopt;
  Process p{pid, 0, {}};
  for (const auto& w : scan.windows)
    if (w.pid == pid) p.windows.push_back(&w);
  if (p.windows.empty()) return std::nullopt;
  p.start = startTimeOf(pid, true).value_or(0);
  if (p.start == 0) return std::nullopt;
  return describe(p, activePid, *catalog());
}

namespace {

pid_t activePidOf(const X11WindowScan& scan) {
  for (const auto& w : scan.windows)
    if (w.pid > 0 && w.id == scan.activeWindow) return w.pid;
  return 0;
}

}  // namespace

std::optional<RunningApp> X11Workspace::frontmostApplication() {
  X11WindowScan scan = windows_.scan(false);
  pid_t active = activePidOf(scan);
  return onlyProcess(scan, active, active);
}

std::optional<RunningApp> X11Workspace::runningApplication(pid_t pid) {
  X11WindowScan scan = windows_.scan(false);
  return onlyProcess(scan, pid, activePidOf(scan));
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
