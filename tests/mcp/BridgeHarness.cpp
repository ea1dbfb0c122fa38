#include "tests/mcp/BridgeHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vellora::mcptest {

namespace {

int millisecondsUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

Bridge::Bridge(const std::vector<std::string>& arguments, Desktop desktop, const std::string& program) {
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
    if (desktop == Desktop::With || std::strncmp(*e, "DISPLAY=", 8) != 0) envp.push_back(*e);
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  if (rc != 0) {
    errno = rc;
    fail("posix_spawn " + words[0]);
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Bridge::~Bridge() {
  if (!status_) {
    // Leave as a client does, so the bridge removes its private folder;
    // killed only when it does not go.
    if (input_ >= 0) ::close(input_), input_ = -1;
    if (!waitExit(Clock::now() + std::chrono::seconds(15))) {
      ::kill(pid_, SIGKILL);
      waitExit(soon());
    }
  }
  for (int fd : {input_, output_, error_, pidfd_})
    if (fd >= 0) ::close(fd);
}

void Bridge::sendLine(const std::string& line) {
  std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write to the bridge");
    done += static_cast<std::size_t>(n);
  }
}

void Bridge::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void Bridge::signal(int number) { ::kill(pid_, number); }

bool Bridge::fill(int fd, std::string& into, Deadline deadline) {
  pollfd ready{fd, POLLIN, 0};
  int n = ::poll(&ready, 1, millisecondsUntil(deadline));
  if (n <= 0) return false;
  char buffer[65536];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::optional<Json> Bridge::next(Deadline deadline) {
  for (;;) {
    if (auto feed = out_.find('\n'); feed != std::string::npos) {
      std::string line = out_.substr(0, feed);
      out_.erase(0, feed + 1);
      return Json::parse(line);
    }
    if (!fill(output_, out_, deadline)) return std::nullopt;
  }
}

Json Bridge::request(const std::string& method, const Json& params, Deadline deadline) {
  long id = nextId_++;
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  while (auto message = next(deadline)) {
    if (message->contains("id") && (*message)["id"] == id) return *message;
    notifications_.push_back(*message);
  }
  throw std::runtime_error("no response to " + method + " before the deadline");
}

std::string Bridge::errorUntil(const std::string& text, Deadline deadline) {
  while (err_.find(text) == std::string::npos && fill(error_, err_, deadline)) {
  }
  return err_;
}

std::optional<int> Bridge::waitExit(Deadline deadline) {
  if (status_) return status_;
  pollfd ready{pidfd_, POLLIN, 0};
  if (::poll(&ready, 1, millisecondsUntil(deadline)) <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string Bridge::startLine() {
  const std::string mark = "vellora-mcp: serving with the helper (pid ";
  Deadline deadline = soon();
  for (;;) {
    auto at = err_.find(mark);
    if (at != std::string::npos) {
      auto end = err_.find('\n', at);
      if (end != std::string::npos) return err_.substr(at + mark.size(), end - at - mark.size());
    }
    if (!fill(error_, err_, deadline)) return {};
  }
}

pid_t Bridge::helperPid() {
  std::string line = startLine();
  return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
}

std::string Bridge::helperSocket() {
  std::string line = startLine();
  auto at = line.find(") on ");
  return at == std::string::npos ? std::string() : line.substr(at + 5);
}

Json initializeParams(const std::string& revision) {
  return Json{{"protocolVersion", revision},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "test_mcp"}, {"version", "1"}}}};
}

bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace vellora::mcptest
