// The installed applications of a freedesktop desktop: the desktop entries
// in the XDG application folders, first folder winning for each ID. What is
// slow to learn is kept: the catalog of entries (and where their programs
// resolve on PATH) until an application folder or the folder list changes,
// and each entry file until it changes. Safe from any thread; one lock
// guards the tables and is never held while reading files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellora::x11 {

// How the file of a desktop entry is named: <id>.desktop.
inline constexpr const char* desktopEntryEnding = ".desktop";

struct DesktopEntry {
  std::string id;    // desktop-file ID without ".desktop"
  std::string path;  // the file
  std::string name;  // Name, localized for the person's language
  // Every other form of Name: the untranslated one first, then each
  // translation in file order; none repeats `name`.
  std::vector<std::string> otherNames;
  std::string exec, tryExec, startupWMClass, icon, workingDirectory;
  bool application = false;  // Type=Application
  bool hidden = false;       // Hidden=true: the entry counts as deleted
  bool noDisplay = false;
  bool terminal = false;
};

// An entry the desktop offers to start: an application not deleted.
bool usable(const DesktopEntry& entry);

// The program of a command word as the desktop would run it: an absolute
// path that is runnable, or the first runnable match on PATH.
std::optional<std::string> findProgram(const std::string& program);

// The file name of the program an entry runs (its Exec's first word without
// the folder); empty when the Exec line is unusable.
std::string programNameOf(const DesktopEntry& entry);

class X11DesktopEntries {
 public:
  struct Catalog;

  // $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS, absolute ones
  // only, without repeats.
  std::vector<std::string> applicationFolders();
  // Sorted top-level names; nullopt when the folder cannot be listed.
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path);

  // The catalog as the folders are now.
  std::shared_ptr<const Catalog> catalog();
  // The entry in a file, read again only when the file changed; null when
  // the file is not a desktop entry.
  std::shared_ptr<const DesktopEntry> entryAt(const std::string& path, const std::string& id);
  // The ID of an entry file below one of the application folders.
  std::optional<std::string> idOfPath(const std::string& path);
  // The real path of the program an entry runs, "" when none is found.
  std::string programOf(const DesktopEntry& entry);
  // The first entry of the catalog whose program is `exe` (a real path).
  std::shared_ptr<const DesktopEntry> exeEntry(const Catalog& catalog, const std::string& exe);

 private:
  struct CachedEntry;
  std::shared_ptr<const Catalog> buildCatalog(std::vector<std::string> folders);

  std::mutex lock_;  // guards every table below
  std::map<std::string, std::shared_ptr<CachedEntry>> entries_;
  std::shared_ptr<const Catalog> catalog_;
  // Resolved program by PATH and program word ("" when not found); emptied
  // with a new catalog.
  std::unordered_map<std::string, std::string> programs_;
  std::uint64_t generations_ = 0;  // catalogs built so far
  // The first entry running each executable, by the catalog generation it
  // was found in.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::shared_ptr<const DesktopEntry>>> exeEntries_;
};

// A folder as it was when the catalog was built: any entry added, removed
// or renamed in it changes its modification time.
struct FolderStamp {
  std::string path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
};

struct X11DesktopEntries::Catalog {
  std::uint64_t generation = 0;
  std::vector<std::string> folders;  // the application folders it was built from
  std::vector<FolderStamp> stamps;   // every folder walked
  bool settled = true;
  std::vector<std::shared_ptr<const DesktopEntry>> entries;  // usable ones, first folder winning
  std::unordered_map<std::string, std::shared_ptr<const DesktopEntry>> byId;
  // The first entry with a StartupWMClass, and with a lower-cased ID.
  std::unordered_map<std::string, std::shared_ptr<const DesktopEntry>> byStartupWMClass, byLoweredId;
};

}  // namespace vellora::x11
