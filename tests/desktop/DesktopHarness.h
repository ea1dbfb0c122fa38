// Drives the real helper on the test desktop the way a host would: a private
// socket folder, the helper as a child process with the desktop's
// environment, and this (signed) test program as its peer. Every wait has a
// deadline and waits on the condition itself. One test thread uses each
// object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vellora::desktop {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline Deadline soon() { return Clock::now() + std::chrono::seconds(10); }

// Whether the tests run on a desktop (scripts/desktop run, or a real one).
bool onDesktop();

// A fresh folder of mode 0700, removed with its contents.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The helper serving on a socket; killed when the object goes.
class Helper {
 public:
  // `unset` names environment variables the helper must not see.
  explicit Helper(const std::string& socketPath, const std::vector<std::string>& unset = {});
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed), or nullopt at the deadline.
  std::optional<int> waitExit(Deadline deadline);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// This program's connection to the helper.
class Peer {
 public:
  // Connects once the helper listens; throws std::runtime_error at the
  // deadline.
  explicit Peer(const std::string& socketPath, Deadline deadline = soon());
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends one request and returns its response (events before it are kept
  // in events()); throws std::runtime_error when none comes by the deadline.
  nlohmann::json request(const nlohmann::json& request, Deadline deadline = soon());
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  std::optional<std::string> readLine(Deadline deadline);
  int fd_ = -1;
  std::string pending_;
  std::vector<nlohmann::json> events_;
};

// An application a test started, its output discarded; ended by its pid
// when the object goes.
class App {
 public:
  explicit App(std::vector<std::string> argv);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Turns the desktop's accessibility switch (org.a11y.Status IsEnabled) the
// way its settings would; false when the session bus does not answer.
bool setAccessibilityEnabled(bool enabled);

// Runs a command line of the test's own making; its standard output.
std::string run(const std::string& command);

}  // namespace vellora::desktop
