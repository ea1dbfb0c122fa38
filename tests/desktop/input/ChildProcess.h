// A child process of a desktop test with its standard input and output on
// pipes, read line by line with deadlines; ended by its pid (SIGTERM) when
// the object goes. One test thread uses each object.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vellora::x11 {

using SteadyClock = std::chrono::steady_clock;

class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    close(to_);
    close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(write(to_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // The next line, or nullopt at the deadline.
  std::optional<std::string> line(SteadyClock::time_point deadline) {
    for (;;) {
      auto cut = buffer_.find('\n');
      if (cut != std::string::npos) {
        std::string l = buffer_.substr(0, cut);
        buffer_.erase(0, cut + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{from_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Lines up to and including the first that starts with `prefix`.
  std::optional<std::string> until(const std::string& prefix, SteadyClock::time_point deadline,
                                   std::vector<std::string>* seen = nullptr) {
    while (auto l = line(deadline)) {
      if (seen) seen->push_back(*l);
      if (l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

inline SteadyClock::time_point in(std::chrono::milliseconds d) { return SteadyClock::now() + d; }

}  // namespace vellora::x11
