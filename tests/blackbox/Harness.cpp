#include "tests/blackbox/Harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "server/Signature.h"

extern char** environ;

namespace vellora::blackbox {

const char* const helperBinary = VELLORA_HELPER_BINARY;
const char* const peerBinary = VELLORA_PEER_BINARY;
const char* const codesignBinary = VELLORA_CODESIGN_BINARY;
const char* const signingKey = VELLORA_SIGNING_KEY;
const char* const peerIdentifier = VELLORA_PEER_ID;

namespace {

int millisecondsUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

TempFolder::TempFolder() {
  char pattern[] = "/tmp/vellora-bb-XXXXXX";
  if (!::mkdtemp(pattern)) fail("mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) envp.push_back(*e);
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  if (rc != 0) {
    errno = rc;
    fail("posix_spawn " + program);
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) fail("pidfd_open");
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(soon());
  }
  for (int fd : {pidfd_, input_, output_, error_})
    if (fd >= 0) ::close(fd);
}

namespace {
// A child that has already exited must only fail the write, never end the
// test binary.
const bool pipeSignalIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
}  // namespace

void Process::writeInput(const std::string& bytes) {
  (void)pipeSignalIgnored;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(input_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return;  // the child is gone; it reads nothing more
    if (n <= 0) fail("write to the child");
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Process::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::optional<int> Process::waitExit(Deadline deadline) {
  if (status_) return status_;
  pollfd pfd{pidfd_, POLLIN, 0};
  while (::poll(&pfd, 1, millisecondsUntil(deadline)) < 0 && errno == EINTR) {
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

void Process::drain(int fd, std::string& into, Deadline deadline, const std::string& until) {
  char buffer[4096];
  for (;;) {
    if (!until.empty() && into.find(until) != std::string::npos) return;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string Process::errorUntil(const std::string& text, Deadline deadline) {
  drain(error_, errorText_, deadline, text);
  return errorText_;
}

std::string Process::allOutput() {
  drain(output_, outputText_, soon(), "");
  return outputText_;
}

std::string Process::allError() {
  drain(error_, errorText_, soon(), "");
  return errorText_;
}

std::unique_ptr<Process> startHelper(const std::string& socketPath) { return runHelper({"--socket", socketPath}); }

std::unique_ptr<Process> runHelper(const std::vector<std::string>& arguments) {
  return std::make_unique<Process>(helperBinary, arguments);
}

bool waitForPath(const std::string& path, bool exists, Deadline deadline) {
  auto present = [&] {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  };
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) fail("inotify_init1");
  std::string folder = std::filesystem::path(path).parent_path();
  ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM);
  bool reached = false;
  for (;;) {
    // Checked after the watch is in place, so a change in between is seen.
    if (present() == exists) {
      reached = true;
      break;
    }
    pollfd pfd{watch, POLLIN, 0};
    int ready = ::poll(&pfd, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char events[4096];
    while (::read(watch, events, sizeof(events)) > 0) {
    }
  }
  if (!reached) reached = present() == exists;
  ::close(watch);
  return reached;
}

Peer::Peer(const std::string& socketPath, Deadline deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  for (;;) {
    if (!waitForPath(socketPath, true, deadline)) throw std::runtime_error("no socket at " + socketPath);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return;
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    // A stale socket file may be there before the helper replaces it (gone
    // for a moment, then refusing until listen follows bind). That gap is a
    // few instructions long.
    if ((error != ECONNREFUSED && error != ENOENT) || Clock::now() >= deadline) {
      errno = error;
      fail("connect " + socketPath);
    }
    if (error == ECONNREFUSED) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Peer::~Peer() { close(); }

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Peer::send(const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(fd_, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send to the helper");
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Peer::shutdownWriting() { ::shutdown(fd_, SHUT_WR); }

bool Peer::receive(Deadline deadline) {
  char buffer[65536];
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ended_ = true;
    else
      pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> Peer::readLine(Deadline deadline) {
  for (;;) {
    auto feed = pending_.find('\n');
    if (feed != std::string::npos) {
      std::string line = pending_.substr(0, feed);
      pending_.erase(0, feed + 1);
      return line;
    }
    if (ended_ || !receive(deadline)) return std::nullopt;
  }
}

bool Peer::hasData() {
  if (!pending_.empty()) return true;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

std::optional<std::string> Peer::readToEnd(Deadline deadline) {
  while (!ended_)
    if (!receive(deadline)) return std::nullopt;
  std::string all;
  all.swap(pending_);
  return all;
}

namespace {

void runOrThrow(const std::vector<std::string>& arguments) {
  Process tool(codesignBinary, arguments);
  auto status = tool.waitExit(soon());
  if (status != 0) throw std::runtime_error("vellora-codesign failed: " + tool.allError());
}

std::string copyOf(const TempFolder& folder, const char* binary, const std::string& suffix) {
  std::string path = folder / (std::filesystem::path(binary).filename().string() + "-" + suffix);
  std::filesystem::copy_file(binary, path);
  return path;
}

}  // namespace

std::string unsignedCopy(const TempFolder& folder, const char* binary) {
  int fd = ::open(binary, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(binary);
  signature::Inspection inspection = signature::read(fd);
  ::close(fd);
  if (inspection.state != signature::Inspection::State::found)
    throw std::runtime_error(std::string(binary) + " is not signed by the build");
  std::string path = folder / (std::filesystem::path(binary).filename().string() + "-unsigned");
  std::ifstream in(binary, std::ios::binary);
  std::string bytes(inspection.trailer.contentSize, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string copySignedAs(const TempFolder& folder, const char* binary, const std::string& identifier,
                         const std::string& key) {
  std::string path = copyOf(folder, binary, identifier);
  runOrThrow({"sign", "--key", key, "--identifier", identifier, path});
  return path;
}

std::string peerCopyWithAlteredContents(const TempFolder& folder) {
  std::string path = copyOf(folder, peerBinary, "altered");
  // Byte 10 of an ELF file is identification padding the loader ignores,
  // so the program still starts; only its signature no longer fits.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(10);
  file.put('\x5a');
  return path;
}

std::string newKey(const TempFolder& folder) {
  std::string path = folder / "other.key";
  runOrThrow({"keygen", "--out", path});
  return path;
}

}  // namespace vellora::blackbox
