// Drives the real vellora-mcp the way an MCP client does: the bridge as a
// child process of the shared harness with its standard input, output and
// error on pipes, started without DISPLAY (so its helper never reaches for a
// desktop) unless asked. Every read takes a deadline and waits on the pipe
// itself. One test thread uses an object.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/Deadline.h"
#include "tests/harness/Process.h"

namespace vellora::mcptest {

using harness::Clock;
using harness::Deadline;
using harness::processExists;
using harness::soon;
using Json = nlohmann::json;

enum class Desktop { Without, With };

class Bridge {
 public:
  // `program` is the bridge unless another line-based client is wanted.
  explicit Bridge(const std::vector<std::string>& arguments = {}, Desktop desktop = Desktop::Without,
                  const std::string& program = VELLORA_MCP_BINARY);
  ~Bridge();  // closes its input as a client leaves; kills it if it does not go
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void sendLine(const std::string& line) { process_.writeInput(line + "\n"); }
  void send(const Json& message) { sendLine(message.dump()); }
  void closeInput() { process_.closeInput(); }
  void signal(int number) { process_.signal(number); }
  // The next message the bridge writes, or nullopt at the deadline or at
  // the end of its output.
  std::optional<Json> next(Deadline deadline = soon());
  // Sends a request and returns the response with that id; notifications
  // before it are kept in notifications().
  Json request(const std::string& method, const Json& params, Deadline deadline = soon());
  const std::vector<Json>& notifications() const { return notifications_; }
  // Standard error until `text` appears or the deadline passes.
  std::string errorUntil(const std::string& text, Deadline deadline = soon()) {
    return process_.errorUntil(text, deadline);
  }
  // The exit status, or nullopt if it still runs at the deadline.
  std::optional<int> waitExit(Deadline deadline = soon()) { return process_.waitExit(deadline); }
  // The helper's pid and socket, from the bridge's start-up line.
  pid_t helperPid();
  std::string helperSocket();

 private:
  std::string startLine();
  harness::Process process_;
  long nextId_ = 1;
  std::vector<Json> notifications_;
};

// The initialize request's params an SDK client sends.
Json initializeParams(const std::string& revision = "2025-11-25");

}  // namespace vellora::mcptest
