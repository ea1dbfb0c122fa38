// Running and installed applications on a freedesktop desktop. Running: the
// person's processes that own top-level windows on the display, each named
// by its desktop entry (the bundle identifier) when one can be found.
// Installed: the desktop entries in the XDG application folders
// (X11DesktopEntries). Opening runs an entry's Exec directly (no shell)
// through X11Launcher. Safe from any thread. Every call looks at the windows
// afresh, but a process's environment and executable are kept for as long
// as that process (pid and start time) lives.
//
// A running process's desktop entry, first match wins:
//   1. GIO_LAUNCHED_DESKTOP_FILE in its environment (when the accompanying
//      GIO_LAUNCHED_DESKTOP_FILE_PID, if any, names this very process);
//   2. the entry this helper launched it from, also for whatever the
//      started program ran (each launch has a session of its own);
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

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/Workspace.h"
#include "platform/x11/X11DesktopEntries.h"
#include "platform/x11/X11Launcher.h"
#include "platform/x11/X11WindowServer.h"

namespace vellora::x11 {

class X11Context;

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
  std::vector<InstalledApp> installedApplications() override;
  // Starts the entry through the launcher; the completion runs on the
  // calling thread once the application shows its main window, ended, or
  // the open wait ran out.
  void openApplication(const std::string& path, std::function<void()> completion) override;
  std::optional<std::string> launchFailure(const std::string& path) override;
  void openURL(const std::string& url) override;
  pid_t ownPid() override;

  // Every installed application entry by ID, the first folder winning.
  std::vector<std::shared_ptr<const DesktopEntry>> installedEntries();

 private:
  using Catalog = X11DesktopEntries::Catalog;
  struct ProcessFacts;
  struct ProcessMatch;
  struct Process;
  struct KnownProcess {
    std::shared_ptr<const ProcessFacts> facts;
    std::shared_ptr<const ProcessMatch> match;
  };
  KnownProcess factsOf(pid_t pid, unsigned long long start, const Catalog& catalog);
  RunningApp describe(const Process& process, pid_t activePid, const Catalog& catalog);
  std::optional<RunningApp> onlyProcess(const X11WindowScan& scan, pid_t pid, pid_t activePid);
  std::optional<RunningApp> onlyProcess(const X11ProcessWindows& windows, pid_t pid);
  std::optional<RunningApp> onlyProcess(Process process, pid_t activePid);
  void rememberLaunch(pid_t pid, const std::string& id);
  std::optional<std::string> launchedId(pid_t pid, unsigned long long startTime);

  X11WindowServer windows_;
  X11DesktopEntries entries_;
  X11Launcher launcher_;

  std::mutex lock_;  // guards every table below
  std::unordered_map<pid_t, KnownProcess> processes_;
  struct Launch {
    pid_t pid;
    pid_t session;  // the launch's own session
    std::string id;
    unsigned long long startTime;
  };
  std::deque<Launch> launched_;  // oldest first
  // Why the latest launch of an entry ended without a window, by entry file.
  std::map<std::string, std::string> failures_;
};

}  // namespace vellora::x11
