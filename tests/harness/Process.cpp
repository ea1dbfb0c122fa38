#include "tests/harness/Process.h"

#include "tests/harness/Descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace vellora::harness {

namespace {

// The child's end of one standard stream, and the test's end (-1 unless
// piped).
struct Ends {
  int child = -1;
  int test = -1;
};

Ends open(Stream stream, bool childReads) {
  Ends ends;
  if (stream == Stream::Piped) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) failWithErrno("pipe2");
    ends.child = childReads ? fds[0] : fds[1];
    ends.test = childReads ? fds[1] : fds[0];
  } else if (stream == Stream::Discarded) {
    ends.child = ::open("/dev/null", (childReads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (ends.child < 0) failWithErrno("/dev/null");
  }
  return ends;
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions options) : endSignal_(options.endSignal) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  Ends streams[3] = {open(options.input, true), open(options.output, false), open(options.error, false)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    if (streams[fd].child >= 0) posix_spawn_file_actions_adddup2(&actions, streams[fd].child, fd);

  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool dropped = std::any_of(options.unset.begin(), options.unset.end(), [&](const std::string& name) {
      return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
    });
    if (!dropped) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (auto& ends : streams)
    if (ends.child >= 0) ::close(ends.child);
  input_ = streams[0].test;
  output_ = streams[1].test;
  error_ = streams[2].test;
  if (rc != 0) {
    for (int fd : {input_, output_, error_})
      if (fd >= 0) ::close(fd);
    pid_ = -1;
    errno = rc;
    failWithErrno("posix_spawn " + argv[0]);
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    failWithErrno("pidfd_open");
  }
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, endSignal_);
    if (!waitExit(soon()) && endSignal_ != SIGKILL) {
      ::kill(pid_, SIGKILL);
      waitExit(soon());
    }
  }
  for (int fd : {pidfd_, input_, output_, error_})
    if (fd >= 0) ::close(fd);
}

void Process::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

bool Process::writeInput(const std::string& bytes) { return writeAll(input_, bytes); }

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

bool Process::fill(int fd, std::string& into, Deadline deadline) {
  return fd >= 0 && receiveInto(fd, into, deadline) == Received::Data;
}

std::optional<std::string> Process::outputLine(Deadline deadline) {
  for (;;) {
    if (auto line = takeLine(outputText_)) return line;
    if (!fill(output_, outputText_, deadline)) return std::nullopt;
  }
}

std::string Process::errorUntil(const std::string& text, Deadline deadline) {
  return errorUntil([&](const std::string& all) { return all.find(text) != std::string::npos; }, deadline);
}

std::string Process::errorUntil(const std::function<bool(const std::string&)>& done, Deadline deadline) {
  while (!done(errorText_) && fill(error_, errorText_, deadline)) {
  }
  return errorText_;
}

std::string Process::allOutput() {
  Deadline deadline = soon();
  while (fill(output_, outputText_, deadline)) {
  }
  return outputText_;
}

std::string Process::allError() {
  Deadline deadline = soon();
  while (fill(error_, errorText_, deadline)) {
  }
  return errorText_;
}

bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace vellora::harness
