#include "platform/x11/X11Launcher.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11Processes.h"

namespace vellora::x11 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a launch may take to report that its program was executed.
constexpr int execReportMilliseconds = 5000;
// The open wait: how long a launch waits for a main window.
constexpr auto mainWindowWait = std::chrono::seconds(10);
// How often the wait looks at the windows.
constexpr int pollMilliseconds = 50;
// Once a main window shows, the launch keeps the person's focus this much
// longer: applications present their window again when their start-up
// finishes (gedit does so about 0.6 s after it maps).
constexpr auto focusKeepAfterShow = std::chrono::milliseconds(1500);
// An application that ended may have handed its window to a running
// instance of itself (a single-instance application); that window shows
// within this time.
constexpr auto handOverWait = std::chrono::seconds(2);
// The kept tail of standard error, and the longest reason told.
constexpr std::size_t keptErrorBytes = 8192;
constexpr std::size_t longestReason = 400;
constexpr int busCallMilliseconds = 1000;

struct Message {
  int kind;  // 1: the program's pid; 2: errno of a failed fork or exec
  int value;
};

struct Spawned {
  pid_t pid = 0;
  int errors = -1;  // what the drain forwards of the program's standard error
};

// The drain: copies the program's standard error (fd 0) to the helper (fd 1,
// non-blocking) while the helper listens, and reads on until the program
// and everything it started have closed it. Async-signal-safe calls only.
[[noreturn]] void drain() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  char buffer[4096];
  bool forwarding = true;
  while (true) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    // What does not fit the helper's pipe is dropped: the program must
    // never wait for the helper.
    if (forwarding && write(1, buffer, static_cast<std::size_t>(n)) < 0 && errno != EAGAIN && errno != EINTR)
      forwarding = false;
  }
}

// Launches argv detached: a new session, standard input and output on
// /dev/null, standard error to a drain, no inherited descriptors, default
// signal handling. Twice forked so the program is nobody's child here and
// leaves no zombie. Everything the children touch is prepared before the
// first fork; between fork and exec they make only async-signal-safe calls.
Spawned spawnDetached(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& workingDirectory,
                      std::size_t pidVariable) {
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

  int report[2], errors[2], forward[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {};
  if (pipe2(errors, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    return {};
  }
  if (pipe2(forward, O_CLOEXEC) != 0) {
    for (int fd : {report[0], report[1], errors[0], errors[1]}) close(fd);
    return {};
  }
  fcntl(forward[1], F_SETFL, O_NONBLOCK);
  auto closeAll = [&] {
    for (int fd : {report[0], report[1], errors[0], errors[1], forward[0], forward[1]}) close(fd);
  };

  pid_t middle = fork();
  if (middle < 0) {
    closeAll();
    return {};
  }
  if (middle == 0) {
    setsid();
    // The drain first: without one the program's standard error goes to
    // /dev/null, never to a pipe nobody reads.
    pid_t drainer = _Fork();
    if (drainer == 0) {
      int in = fcntl(errors[0], F_DUPFD, 10);
      int out = fcntl(forward[1], F_DUPFD, 10);
      dup2(in, 0);
      dup2(out, 1);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) dup2(null, 2);
      close_range(3, ~0U, 0);
      drain();
    }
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
      // Above the standard numbers first, so no dup2 below overwrites them.
      int keep = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
      int err = fcntl(errors[1], F_DUPFD_CLOEXEC, 10);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
      }
      if (drainer > 0 && err >= 0)
        dup2(err, 2);
      else if (null >= 0)
        dup2(null, 2);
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
  close(errors[0]);
  close(errors[1]);
  close(forward[1]);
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
  if (failed || launched <= 0) {
    close(forward[0]);
    return {};
  }
  fcntl(forward[0], F_SETFL, O_NONBLOCK);
  return {launched, forward[0]};
}

// The last line with something in it, without its line end, cut to a
// length a message can carry (at a character boundary).
std::optional<std::string> lastLine(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string::npos) {
      line.erase(0, lead);
      if (line.size() > longestReason) {
        std::size_t cut = longestReason;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
      }
      return line;
    }
    if (start == 0) break;
    end = start - 1;
  }
  return std::nullopt;
}

bool isSplash(Display* d, std::uint32_t window) {
  Atom typeAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  Atom splash = XInternAtom(d, "_NET_WM_WINDOW_TYPE_SPLASH", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  bool found = false;
  if (XGetWindowProperty(d, window, typeAtom, 0, 16, False, XA_ATOM, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 32 && count > 0)
    found = reinterpret_cast<unsigned long*>(data)[0] == splash;
  if (data) XFree(data);
  return found;
}

void activate(Display* d, std::uint32_t window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager-like tool: the manager obeys
  e.xclient.data.l[1] = CurrentTime;
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

}  // namespace

X11Launcher::X11Launcher(X11Context& context) : context_(context), windows_(context) {}

void X11Launcher::publishAccessibilityBus() {
  Display* d = context_.threadDisplay();
  if (!d) return;
  auto session = context_.sessionBus(busCallMilliseconds / 1000.0);
  if (!session) return;
  GVariant* reply =
      g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, busCallMilliseconds, nullptr, nullptr);
  if (!reply) return;
  const gchar* answered = nullptr;
  g_variant_get(reply, "(&s)", &answered);
  std::string address = answered ? answered : "";
  g_variant_unref(reply);
  if (address.empty()) return;

  Atom property = XInternAtom(d, "AT_SPI_BUS", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap(d);
  std::string published;
  if (XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 1024, False, XA_STRING, &actual, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    published.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (published == address) return;
  XChangeProperty(d, DefaultRootWindow(d), property, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(address.data()), static_cast<int>(address.size()));
  trap.sync();
}

X11Launcher::Outcome X11Launcher::launch(const std::string& program, const std::vector<std::string>& args,
                                         const std::vector<std::string>& environment, std::size_t pidVariable,
                                         const std::string& workingDirectory,
                                         const std::function<bool(const X11WindowScan&, pid_t, pid_t)>& belongs) {
  // The person's window at the start: the one the launched application must
  // leave the focus with.
  X11WindowScan before = windows_.scan(false);
  const std::uint32_t personsWindow = before.activeWindow;

  Spawned spawned = spawnDetached(program, args, environment, workingDirectory, pidVariable);
  Outcome out;
  out.pid = spawned.pid;
  if (spawned.pid <= 0) return out;

  std::string errors;
  bool errorsOpen = true;
  auto readErrors = [&](int timeoutMs) {
    if (!errorsOpen) {
      if (timeoutMs > 0) poll(nullptr, 0, timeoutMs);
      return;
    }
    pollfd p{spawned.errors, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    while (true) {
      ssize_t n = read(spawned.errors, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // nothing more for now
      if (n == 0) {
        errorsOpen = false;
        break;
      }
      errors.append(buffer, static_cast<std::size_t>(n));
      if (errors.size() > keptErrorBytes) errors.erase(0, errors.size() - keptErrorBytes);
    }
  };

  const auto deadline = SteadyClock::now() + mainWindowWait;
  std::optional<SteadyClock::time_point> shown, endedAt;
  while (SteadyClock::now() < deadline) {
    readErrors(pollMilliseconds);
    X11WindowScan scan = windows_.scan(false);
    Display* d = context_.threadDisplay();
    bool personsStillThere = false;
    bool appActive = false;
    bool mainWindow = false;
    for (const auto& w : scan.windows) {
      bool mine = w.pid > 0 && belongs(scan, spawned.pid, w.pid);
      // A window of the app itself is nothing to give the focus back to.
      if (w.id == personsWindow) personsStillThere = w.viewable && !mine;
      if (!mine) continue;
      if (w.id == scan.activeWindow) appActive = true;
      if (w.viewable && w.normalType && !w.overrideRedirect && d && !isSplash(d, w.id)) mainWindow = true;
    }
    // The manager gave the new window the focus: hand it back at once.
    if (appActive && personsStillThere && d) activate(d, personsWindow);
    if (mainWindow && !shown) shown = SteadyClock::now();
    if (shown && (!personsStillThere || SteadyClock::now() - *shown >= focusKeepAfterShow)) break;
    // Ended: the started process is gone (whatever it started may still
    // hold its standard error) and no window followed.
    if (!shown && !processLives(spawned.pid)) {
      if (!endedAt) endedAt = SteadyClock::now();
      if (SteadyClock::now() - *endedAt >= handOverWait) {
        out.ended = true;
        break;
      }
    }
  }
  out.mainWindow = shown.has_value();
  if (out.ended) out.reason = lastLine(errors);
  close(spawned.errors);
  return out;
}

}  // namespace vellora::x11
