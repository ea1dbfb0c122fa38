// Files the tests make and wait for: a private folder, a path that appears
// or goes (watched with inotify, not polled), a command's output.
#pragma once

#include <string>

#include "tests/harness/Deadline.h"

namespace vellora::harness {

// A fresh folder of mode 0700 under /tmp, removed with its contents.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "vellora-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

enum class Presence { Absent, Present };

// Waits until path is there (or gone); whether it got so by the deadline.
bool waitForPath(const std::string& path, Presence wanted, Deadline deadline);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Runs a command line of the test's own making through the shell; its
// standard output.
std::string commandOutput(const std::string& command);

}  // namespace vellora::harness
