#include "tests/desktop/DesktopHarness.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vellora::desktop {

namespace {

int millisecondsUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

bool onDesktop() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

TempFolder::TempFolder() {
  char pattern[] = "/tmp/vellora-desktop-test-XXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Helper::Helper(const std::string& socketPath, const std::vector<std::string>& unset) {
  std::vector<std::string> words{VELLORA_HELPER_BINARY, "--socket", socketPath};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool dropped = std::any_of(unset.begin(), unset.end(), [&](const std::string& name) {
      return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
    });
    if (!dropped) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  if (int rc = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()); rc != 0) {
    errno = rc;
    fail("posix_spawn");
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) fail("pidfd_open");
}

Helper::~Helper() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(soon());
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> Helper::waitExit(Deadline deadline) {
  if (status_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  while (true) {
    int n = ::poll(&p, 1, millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    break;
  }
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) != pid_) fail("waitpid");
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

Peer::Peer(const std::string& socketPath, Deadline deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  while (true) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return;
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (Clock::now() >= deadline) {
      errno = error;
      fail("connect " + socketPath);
    }
    // The helper binds its socket at start-up; until then there is nothing
    // to wait on but the path itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Peer::readLine(Deadline deadline) {
  while (true) {
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, millisecondsUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

nlohmann::json Peer::request(const nlohmann::json& request, Deadline deadline) {
  std::string line = request.dump() + "\n";
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  while (auto reply = readLine(deadline)) {
    auto message = nlohmann::json::parse(*reply);
    if (message.contains("event")) {
      events_.push_back(std::move(message));
      continue;
    }
    return message;
  }
  throw std::runtime_error("no response to " + request.dump());
}

App::App(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

App::~App() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

bool setAccessibilityEnabled(bool enabled) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

}  // namespace vellora::desktop
