// The bridge's own helper: a fresh private folder (mode 0700, under
// $XDG_RUNTIME_DIR when that is usable, else the temporary folder), the
// helper started in it with --socket, and a connection to it as this
// (signed) program. The helper quits when its peer goes; end() closes the
// connection first and waits for that, and only then ends the helper by
// signal. Construction throws std::runtime_error with a sentence for the
// person. One thread uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vellora::mcp {

class HelperProcess {
 public:
  // Starts `program` and connects to it; the connected socket is taken
  // with takeConnection().
  explicit HelperProcess(const std::string& program);
  ~HelperProcess();  // end()
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  int takeConnection();
  pid_t pid() const { return pid_; }
  const std::string& socketPath() const { return socket_; }

  // Removes the folder, then waits up to `grace` for the helper to quit
  // after its peer went (less when `hurry`, a descriptor or -1, becomes
  // readable), then signals it. Safe to call twice.
  void end(std::chrono::milliseconds grace, int hurry);

 private:
  bool exited(int options);
  bool exitsWithin(std::chrono::milliseconds limit, int hurry);
  std::string folder_;
  std::string socket_;
  pid_t pid_ = -1;
  int fd_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

// The helper program: `--helper` if given, else VelloraComputerUse beside
// this executable, else the one the build names.
std::string findHelper(const std::string& option);

}  // namespace vellora::mcp
