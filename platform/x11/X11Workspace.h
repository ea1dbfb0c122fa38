// Running and installed applications on a freedesktop desktop. Running: the
// person's processes that own top-level windows on the display, each named
// by its desktop entry (the bundle identifier) when one can be found.
// Installed: the desktop entries in the XDG application folders. Opening
// runs an entry's Exec directly (no shell), detached. Safe from any thread.
// Every call looks at the windows afresh, but what is slow to learn is kept:
// the installed entries (and where their programs resolve on PATH) until an
// application folder or the folder list changes, an entry file until it
// changes, and a process's environment and executable for as long as that
// process (pid and start time) lives.
//
// A running process's desktop entry, first match wins:
//   1. GIO_LAUNCHED_DESKTOP_FILE in its environment (when the accompanying
//      GIO_LAUNCHED_DESKTOP_FILE_PID, if any, names this very process);
//   2. the entry this helper launched it from;
//   3. the _GTK_APPLICATION_ID of one of its windows, when an entry has it as
//      its ID;
//   4. an entry whose StartupWMClass equals the WM_CLASS class, then the
//      instance, of one of its windows;
//   5. an entry whose ID equals the lower-cased WM_CLASS instance, then
//      class, ignoring case;
//   6. an entry whose Exec program is the process's /proc/<pid>/exe.
// Activation policy: the helper's own process is an accessory; any other is
// regular with a normal top-level window or an entry that is shown,
// accessory with a NoDisplay entry or only other windows, and prohibited
// otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/Workspace.h"
#include "platform/x11/X11WindowServer.h"

namespace vellora::x11 {

class X11Context;

struct DesktopEntry {
  std::string id;    // desktop-file ID without ".desktop"
  std::string path;  // the file
  std::string name;  // Name, localized for the person's language
  std::string exec, tryExec, startupWMClass, icon, workingDirectory;
  bool application = false;  // Type=Application
  bool hidden = false;       // Hidden=true: the entry counts as deleted
  bool noDisplay = false;
  bool terminal = false;
};

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(X11Context& context);
  ~X11Workspace() override;

  std::vector<RunningApp> runningApplications() override;
  std::optional<RunningApp> frontmostApplication() override;
  std::optional<RunningApp> runningApplication(pid_t pid) override;
  std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) override;
  std::optional<std::string> bundleIdentifierAt(const std::string& path) override;
  std::vector<std::string> applicationFolders() override;
  std::string applicationFileEnding() override;
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) override;
  std::string displayNameAtPath(const std::string& path) override;
  // Runs the entry's Exec in a new session with its output discarded; the
  // completion runs on the calling thread once the program was executed or
  // could not be.
  void openApplication(const std::string& path, std::function<void()> completion) override;
  void openURL(const std::string& url) override;
  pid_t ownPid() override;

  // Every installed application entry by ID, the first folder winning.
  std::vector<std::shared_ptr<const DesktopEntry>> installedEntries();

 private:
  struct CachedEntry;
  struct Catalog;
  struct ProcessFacts;
  struct ProcessMatch;
  struct Process;
  struct KnownProcess {
    std::shared_ptr<const ProcessFacts> facts;
    std::shared_ptr<const ProcessMatch> match;
  };
  std::shared_ptr<const Catalog> catalog();
  std::shared_ptr<const Catalog> buildCatalog(std::vector<std::string> folders);
  std::string programOf(const DesktopEntry& entry);
  std::shared_ptr<const DesktopEntry> exeEntry(const Catalog& catalog, const std::string& exe);
  KnownProcess factsOf(pid_t pid, unsigned long long start, const Catalog& catalog);
  RunningApp describe(const Process& process, pid_t activePid, const Catalog& catalog);
  std::optional<RunningApp> onlyProcess(const X11WindowScan& scan, pid_t pid, pid_t activePid);
  std::shared_ptr<const DesktopEntry> entryAt(const std::string& path, const std::string& id);
  std::optional<std::string> idOfPath(const std::string& path);
  void rememberLaunch(pid_t pid, const std::string& id);
  std::optional<std::string> launchedId(pid_t pid, unsigned long long startTime);

  X11Context& context_;
  X11WindowServer windows_;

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
  std::unordered_map<pid_t, KnownProcess> processes_;
  struct Launch {
    std::string id;
    unsigned long long startTime;
  };
  std::map<pid_t, Launch> launched_;
};

}  // namespace vellora::x11
