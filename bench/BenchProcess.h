// What the end-to-end benchmarks share for the programs they start beside
// the helper (the applications driven, and the peer tools measured against
// it): start one, wait for one, read one's output; and the figures they
// report. One thread uses them; failures come back as -1 or an empty text.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace vellora::bench {

inline double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Starts a program from PATH with this process's environment; `quiet` sends
// its output to /dev/null. -1 when it cannot start.
inline pid_t spawn(std::vector<std::string> argv, bool quiet) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end; its wait status, or -1.
inline int run(std::vector<std::string> argv) {
  pid_t pid = spawn(std::move(argv), false);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

// A command line of the benchmark's own making, through the shell; its
// standard output.
inline std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// The value at fraction q of the sorted values (0 for none).
inline double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median time of `calls` calls, in seconds.
inline double medianOf(int calls, const std::function<void()>& call) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    auto start = std::chrono::steady_clock::now();
    call();
    times.push_back(seconds(start));
  }
  return median(times);
}

}  // namespace vellora::bench
