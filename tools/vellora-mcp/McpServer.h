// The Model Context Protocol side of the bridge: JSON-RPC 2.0 messages, one
// per line, on standard input and output, served by one thread that waits
// on the client, the helper and the ending signals at once. The handshake,
// the tool list, pings and log levels are answered at once; tool calls run
// one after another, in the session's current turn, since the helper serves
// one request at a time. Cancelling the running call stops its turn in the
// helper.
#pragma once

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "HelperLink.h"

namespace vellora::mcp {

class McpServer {
 public:
  McpServer(int input, int output, HelperLink& helper);
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Serves until the client's input ends, `signals` (a signalfd, or -1) is
  // readable, or the helper goes; returns why.
  enum class End { ClientWent, Signal, HelperWent };
  End serve(int signals);

  // One line from the client (without its line feed).
  void handleLine(std::string_view line);
  // One message from the helper.
  void helperMessage(HelperMessage&& message);

 private:
  struct Call {
    Json id;
    std::string tool;
    Json arguments;
    Json progressToken;  // null when the client asked for none
  };
  struct Running {
    Call call;
    std::int64_t helperId;
    bool cancelled = false;
  };

  void handleRequest(const Json& id, const std::string& method, const Json& params);
  void cancel(const Json& requestId);
  void startNext();
  void finish(HelperMessage&& response);
  void send(const Json& message, std::string_view image = {});
  void respond(const Json& id, Json result, std::string_view image = {});
  void fail(const Json& id, int code, const std::string& message);
  void toolError(const Json& id, const std::string& message);
  void log(const std::string& level, const Json& data);
  void progress(const Json& token, double done, const std::string& message);

  int input_;
  int output_;
  HelperLink& helper_;
  bool helperGone_ = false;
  std::deque<Call> calls_;
  std::optional<Running> running_;
  std::string turn_ = "task-1";
  long turnNumber_ = 1;
  int logThreshold_ = 0;
};

}  // namespace vellora::mcp
