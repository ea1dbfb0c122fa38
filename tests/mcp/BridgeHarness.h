// Drives the real vellora-mcp the way an MCP client does: the bridge as a
// child process with its standard input, output and error on pipes, started
// without DISPLAY (so its helper never reaches for a desktop) unless asked. Every read
// takes a deadline and waits on the pipe itself. One test thread uses an
// object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vellora::mcptest {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Json = nlohmann::json;

inline Deadline soon() { return Clock::now() + std::chrono::seconds(10); }

enum class Desktop { Without, With };

class Bridge {
 public:
  // `program` is the bridge unless another line-based client is wanted.
  explicit Bridge(const std::vector<std::string>& arguments = {}, Desktop desktop = Desktop::Without,
                  const std::string& program = VELLORA_MCP_BINARY);
  ~Bridge();  // kills the bridge if it still runs
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void sendLine(const std::string& line);
  void send(const Json& message) { sendLine(message.dump()); }
  void closeInput();
  void signal(int number);
  // The next message the bridge writes, or nullopt at the deadline or at
  // the end of its output.
  std::optional<Json> next(Deadline deadline = soon());
  // Sends a request and returns the response with that id; notifications
  // before it are kept in notifications().
  Json request(const std::string& method, const Json& params, Deadline deadline = soon());
  const std::vector<Json>& notifications() const { return notifications_; }
  // Standard error until `text` appears or the deadline passes.
  std::string errorUntil(const std::string& text, Deadline deadline = soon());
  // The exit status, or nullopt if it still runs at the deadline.
  std::optional<int> waitExit(Deadline deadline = soon());
  // The helper's pid and socket, from the bridge's start-up line.
  pid_t helperPid();
  std::string helperSocket();

 private:
  std::string startLine();
  bool fill(int fd, std::string& into, Deadline deadline);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  long nextId_ = 1;
  std::string out_;
  std::string err_;
  std::vector<Json> notifications_;
  std::optional<int> status_;
};

// The initialize request's params an SDK client sends.
Json initializeParams(const std::string& revision = "2025-11-25");

// Whether a process with this pid still exists.
bool processExists(pid_t pid);

}  // namespace vellora::mcptest
