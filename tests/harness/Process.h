// A child process of a test: started with posix_spawn (a bare name is
// looked up on PATH), each standard stream on a pipe, inherited or
// discarded, chosen environment variables kept from it; waited for with a
// deadline on its pidfd and ended when the object goes. One test thread
// uses each object.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/Deadline.h"

namespace vellora::harness {

enum class Stream { Piped, Inherited, Discarded };

struct ProcessOptions {
  Stream input = Stream::Piped;
  Stream output = Stream::Piped;
  Stream error = Stream::Piped;
  // Environment variables the child must not see.
  std::vector<std::string> unset;
  // Sent when the object goes while the child still runs.
  int endSignal = SIGKILL;

  ProcessOptions& streams(Stream in, Stream out, Stream err) {
    input = in, output = out, error = err;
    return *this;
  }
  ProcessOptions& without(std::vector<std::string> names) {
    unset = std::move(names);
    return *this;
  }
  ProcessOptions& endedBy(int signal) {
    endSignal = signal;
    return *this;
  }
};

class Process {
 public:
  // argv[0] is the program. Throws std::runtime_error when it cannot start.
  explicit Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();  // sends the end signal if it still runs, and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number);
  // Writes all of bytes; false when the child has closed its input (never
  // a SIGPIPE for the test).
  bool writeInput(const std::string& bytes);
  void closeInput();
  // The exit status, or nullopt if it still runs at the deadline. A process
  // killed by a signal reports 128 + the signal.
  std::optional<int> waitExit(Deadline deadline);
  // The next line of standard output without its line feed, or nullopt at
  // the end of the output or the deadline.
  std::optional<std::string> outputLine(Deadline deadline);
  // Everything written to standard error until now, after reading until
  // `text` appears (or `done` holds for it) or the deadline passes.
  std::string errorUntil(const std::string& text, Deadline deadline);
  std::string errorUntil(const std::function<bool(const std::string&)>& done, Deadline deadline);
  // Standard output or error to the end, once the process has exited.
  std::string allOutput();
  std::string allError();

 private:
  // One read into `into`; false at the deadline or the end of the stream.
  static bool fill(int fd, std::string& into, Deadline deadline);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  int endSignal_ = SIGKILL;
  std::string outputText_;
  std::string errorText_;
  std::optional<int> status_;
};

// Whether a process with this pid still exists (a zombie counts).
bool processExists(pid_t pid);

}  // namespace vellora::harness
