#include "HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vellora::mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto startLimit = std::chrono::seconds(10);
constexpr const char* helperName = "VelloraComputerUse";

std::string systemText(int error) {
  char text[256];
  // The GNU form returns the message, in the buffer or a static string.
  return ::strerror_r(error, text, sizeof(text));
}

std::string privateFolder() {
  // The runtime folder is the user's own and private; a temporary folder is
  // shared, so the new folder's own mode is what keeps others out. The
  // bridge has one thread, so nothing changes the environment meanwhile.
  std::vector<std::string> bases;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (runtime && *runtime) bases.emplace_back(runtime);
  const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  bases.emplace_back(tmp && *tmp ? tmp : "/tmp");
  for (const auto& base : bases) {
    std::string pattern = base + "/vellora-mcp-XXXXXX";
    // The socket path must fit in sun_path.
    if (pattern.size() + 8 >= sizeof(sockaddr_un::sun_path)) continue;
    if (::mkdtemp(pattern.data())) return pattern;  // mkdtemp makes it 0700
  }
  throw std::runtime_error("cannot make a private folder for the helper's socket");
}

int tryConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket: " + systemText(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

std::string findHelper(const std::string& option) {
  if (!option.empty()) return option;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = self.parent_path() / helperName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
    // Installed: the helper's folder seen from the programs' folder.
    auto installed = (self.parent_path() / VELLORA_HELPER_FROM_BIN / helperName).lexically_normal();
    if (::access(installed.c_str(), X_OK) == 0) return installed;
  }
  return VELLORA_HELPER_BINARY;
}

HelperProcess::HelperProcess(const std::string& program) {
  if (::access(program.c_str(), X_OK) != 0)
    throw std::runtime_error("no helper at " + program + " (give its path with --helper)");
  folder_ = privateFolder();
  socket_ = folder_ + "/helper.sock";

  // Standard output is the bridge's protocol channel: the helper's output
  // goes to standard error with its diagnostics.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words{program, "--socket", socket_};
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int failed = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("cannot start " + program + ": " + systemText(failed));
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));

  auto deadline = Clock::now() + startLimit;
  while ((fd_ = tryConnect(socket_)) < 0) {
    if (exited(WNOHANG)) {
      end(std::chrono::milliseconds(0), -1);
      throw std::runtime_error("the helper " + program + " ended before it listened");
    }
    if (Clock::now() > deadline) {
      end(std::chrono::milliseconds(0), -1);
      throw std::runtime_error("the helper " + program + " did not listen within 10 s");
    }
    // Only start-up waits here, until the socket file appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

HelperProcess::~HelperProcess() { end(std::chrono::seconds(10), -1); }

int HelperProcess::takeConnection() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool HelperProcess::exited(int options) {
  if (reaped_) return true;
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, options);
  while (got < 0 && errno == EINTR);
  if (got == pid_ || (got < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

bool HelperProcess::exitsWithin(std::chrono::milliseconds limit, int hurry) {
  if (exited(WNOHANG)) return true;
  if (pidfd_ < 0) return false;
  pollfd ready[2] = {{pidfd_, POLLIN, 0}, {hurry, POLLIN, 0}};
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    int n = ::poll(ready, hurry >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return exited(WNOHANG) || ((ready[0].revents & POLLIN) && exited(0));
  }
}

void HelperProcess::end(std::chrono::milliseconds grace, int hurry) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Nothing needs the socket's name once the bridge is connected, and a
  // client that gives up waiting may kill the bridge before the helper ends.
  if (!folder_.empty()) {
    // The helper removes its socket as it ends, maybe right now: a walk of
    // the folder that finds the file gone would stop and leave the folder.
    ::unlink(socket_.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
  if (pid_ > 0) {
    // The helper finishes the request it is serving before it notices its
    // peer has gone; a signal would cut typing short mid-way, so it comes
    // only after the grace, or when `hurry` says the bridge must go now.
    if (!exitsWithin(grace, hurry)) {
      ::kill(pid_, SIGTERM);
      if (!exitsWithin(std::chrono::seconds(2), -1)) {
        ::kill(pid_, SIGKILL);
        exited(0);
      }
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
  }
}

}  // namespace vellora::mcp
