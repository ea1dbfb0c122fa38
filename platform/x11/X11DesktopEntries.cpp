#include "platform/x11/X11DesktopEntries.h"

#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "platform/x11/X11AsciiText.h"
#include "platform/x11/X11DesktopExec.h"
#include "platform/x11/X11Processes.h"

namespace vellora::x11 {
namespace {

constexpr const char* entryGroup = "Desktop Entry";
// Subfolders of an applications folder deeper than this are not searched.
constexpr int maxFolderDepth = 4;
// Folder times tick coarsely: a change in the same tick as the one seen
// would leave the time as it was, so a catalog that saw a folder changed
// this recently is not trusted again.
constexpr time_t settledSeconds = 2;

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::shared_ptr<DesktopEntry> parseEntry(const std::string& path, const std::string& id) {
  GKeyFile* file = g_key_file_new();
  std::shared_ptr<DesktopEntry> entry;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr) &&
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
    auto addName = [&](std::string other) {
      if (other.empty() || other == entry->name) return;
      if (std::find(entry->otherNames.begin(), entry->otherNames.end(), other) == entry->otherNames.end())
        entry->otherNames.push_back(std::move(other));
    };
    addName(string("Name"));
    gchar** keys = g_key_file_get_keys(file, entryGroup, nullptr, nullptr);
    for (gchar** k = keys; k && *k; ++k) {
      // The translations are the keys "Name[…]".
      if (std::strncmp(*k, "Name[", 5) != 0) continue;
      gchar* v = g_key_file_get_string(file, entryGroup, *k, nullptr);
      if (v) addName(v);
      g_free(v);
    }
    g_strfreev(keys);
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

}  // namespace

bool usable(const DesktopEntry& e) { return e.application && !e.hidden; }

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
  std::string path = variable("PATH");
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

std::string programNameOf(const DesktopEntry& e) {
  auto args = desktopExecArguments(e.exec, {e.name, e.icon});
  if (!args) return "";
  const std::string& word = args->front();
  auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

struct X11DesktopEntries::CachedEntry {
  struct stat status {};
  std::shared_ptr<const DesktopEntry> entry;  // null: not a desktop entry
};

std::vector<std::string> X11DesktopEntries::applicationFolders() {
  std::vector<std::string> out;
  auto add = [&](std::string base) {
    // The base directory rules accept absolute paths only.
    if (base.empty() || base[0] != '/') return;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = base + "/applications";
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  };
  std::string home = variable("XDG_DATA_HOME");
  if (home.empty() || home[0] != '/') {
    std::string h = variable("HOME");
    home = h.empty() ? "" : h + "/.local/share";
  }
  add(home);
  std::string dirs = variable("XDG_DATA_DIRS");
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

std::optional<std::vector<std::string>> X11DesktopEntries::contentsOfDirectory(const std::string& path) {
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

std::shared_ptr<const DesktopEntry> X11DesktopEntries::entryAt(const std::string& path, const std::string& id) {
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

std::shared_ptr<const X11DesktopEntries::Catalog> X11DesktopEntries::catalog() {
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

std::shared_ptr<const X11DesktopEntries::Catalog> X11DesktopEntries::buildCatalog(std::vector<std::string> folders) {
  auto fresh = std::make_shared<Catalog>();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::set<std::string> seen;
  struct Walker {
    X11DesktopEntries& self;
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
        if (endsWith(name, desktopEntryEnding)) {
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

std::string X11DesktopEntries::programOf(const DesktopEntry& e) {
  auto args = desktopExecArguments(e.exec, {e.name, e.icon});
  if (!args) return "";
  std::string key = variable("PATH");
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

std::shared_ptr<const DesktopEntry> X11DesktopEntries::exeEntry(const Catalog& catalog, const std::string& exe) {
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

std::optional<std::string> X11DesktopEntries::idOfPath(const std::string& path) {
  if (!endsWith(path, desktopEntryEnding)) return std::nullopt;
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

}  // namespace vellora::x11
