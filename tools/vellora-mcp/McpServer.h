// The Model Context Protocol side of the bridge: JSON-RPC 2.0 messages, one
// per line, on standard input and output. The reading thread answers the
// handshake, the tool list, pings and log levels at once and queues tool
// calls; one worker thread runs the calls in order against the helper, in
// the session's current turn, since the helper serves one request at a time.
// Cancelling the running call stops its turn in the helper. Outgoing lines
// are written whole under one lock, from the reader, the worker and the
// helper link's event thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "HelperLink.h"

namespace vellora::mcp {

class McpServer {
 public:
  explicit McpServer(int output);
  ~McpServer();  // stop()
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // The helper to serve calls with; set once, before the first line.
  void attach(HelperLink& helper);
  // One line from the client (without its line feed).
  void handleLine(std::string_view line);
  // A message from the helper that is not a response.
  void helperEvent(const Json& event);
  // Drops queued calls and joins the worker once the running call ends
  // (end the helper link first so that it ends at once).
  void stop();

 private:
  struct Call {
    Json id;
    std::string tool;
    Json arguments;
    Json progressToken;  // null when the client asked for none
  };

  void handleRequest(const Json& id, const std::string& method, const Json& params);
  void handleNotification(const std::string& method, const Json& params);
  void cancel(const Json& requestId);
  void work();
  Json run(const Call& call, const std::string& turn);
  void send(const Json& message);
  void respond(const Json& id, Json result);
  void fail(const Json& id, int code, const std::string& message);
  void log(const std::string& level, const Json& data);
  void progress(const Json& token, double done, const std::string& message);

  int output_;
  HelperLink* helper_ = nullptr;
  std::mutex writeLock_;

  std::mutex lock_;  // guards everything below
  std::condition_variable queued_;
  std::deque<Call> calls_;
  std::optional<Json> running_;  // the id of the call the worker runs
  bool runningCancelled_ = false;
  std::string turn_;
  long turnNumber_ = 1;
  int logThreshold_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vellora::mcp
