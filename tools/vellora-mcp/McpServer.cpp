#include "McpServer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "Tools.h"

namespace vellora::mcp {

namespace {

// JSON-RPC 2.0 error codes.
constexpr int parseError = -32700;
constexpr int invalidRequest = -32600;
constexpr int methodNotFound = -32601;
constexpr int invalidParams = -32602;

// Newest first: an offered revision we know is answered with itself, any
// other with the newest.
constexpr std::array<const char*, 5> revisions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};

// The log levels of the protocol, in rising severity.
constexpr std::array<const char*, 8> levels = {"debug", "info",     "notice", "warning",
                                               "error", "critical", "alert",  "emergency"};

int severity(const std::string& level) {
  auto it = std::find(levels.begin(), levels.end(), level);
  return it == levels.end() ? -1 : static_cast<int>(it - levels.begin());
}

const char* instructions =
    "Drives applications on this Linux desktop for a person who watches. Work in tasks: list_apps, then "
    "grant_app for each application the task needs, then look (screenshot, ui_tree) and act (click, type, "
    "key, scroll). Coordinates are pixels of the latest screenshot of the task; element references come "
    "from its latest ui_tree. end_task when the task is done. The person can stop you at any time with "
    "Escape or the Stop button; every later input of that task then fails, until end_task.";

bool validId(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

McpServer::McpServer(int output) : output_(output), turn_("task-1") {
  worker_ = std::thread([this] { work(); });
}

McpServer::~McpServer() { stop(); }

void McpServer::attach(HelperLink& helper) { helper_ = &helper; }

void McpServer::stop() {
  {
    std::scoped_lock hold(lock_);
    stopping_ = true;
    calls_.clear();
    queued_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void McpServer::send(const Json& message) {
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::scoped_lock hold(writeLock_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(output_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The client no longer reads: its end of input follows and ends the
    // bridge.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void McpServer::respond(const Json& id, Json result) {
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void McpServer::fail(const Json& id, int code, const std::string& message) {
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void McpServer::log(const std::string& level, const Json& data) {
  {
    std::scoped_lock hold(lock_);
    if (severity(level) < logThreshold_) return;
  }
  send(Json{{"jsonrpc", "2.0"},
            {"method", "notifications/message"},
            {"params", {{"level", level}, {"logger", "vellora-mcp"}, {"data", data}}}});
}

void McpServer::progress(const Json& token, double done, const std::string& message) {
  if (token.is_null()) return;
  send(Json{{"jsonrpc", "2.0"},
            {"method", "notifications/progress"},
            {"params", {{"progressToken", token}, {"progress", done}, {"total", 1}, {"message", message}}}});
}

void McpServer::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded()) return fail(nullptr, parseError, "Parse error");
  if (message.is_array())
    return fail(nullptr, invalidRequest, "Invalid Request: batches are not supported; send one message per line");
  if (!message.is_object()) return fail(nullptr, invalidRequest, "Invalid Request: not a JSON-RPC message object");
  Json id = message.contains("id") && validId(message["id"]) ? message["id"] : Json();
  if (message.value("jsonrpc", Json()) != "2.0")
    return fail(id, invalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  auto method = message.find("method");
  if (method == message.end()) {
    // A response to a request of ours; the bridge sends none, so it is
    // dropped, unless it is no message at all.
    if (message.contains("id") && (message.contains("result") || message.contains("error"))) return;
    return fail(id, invalidRequest, "Invalid Request: no \"method\"");
  }
  if (!method->is_string()) return fail(id, invalidRequest, "Invalid Request: \"method\" must be a string");
  Json params = message.value("params", Json::object());
  if (!params.is_object() && !params.is_array())
    return fail(id, invalidRequest, "Invalid Request: \"params\" must be an object");
  if (!message.contains("id")) return handleNotification(method->get<std::string>(), params);
  if (!validId(message["id"]))
    return fail(nullptr, invalidRequest, "Invalid Request: \"id\" must be a string or an integer");
  handleRequest(id, method->get<std::string>(), params);
}

void McpServer::handleRequest(const Json& id, const std::string& method, const Json& params) {
  if (method == "initialize") {
    if (!params.is_object() || !params.contains("protocolVersion") || !params["protocolVersion"].is_string())
      return fail(id, invalidParams, "Invalid params: initialize needs a protocolVersion");
    std::string offered = params["protocolVersion"];
    bool known = std::find(revisions.begin(), revisions.end(), offered) != revisions.end();
    return respond(
        id, Json{{"protocolVersion", known ? offered : revisions.front()},
                 {"capabilities", {{"tools", {{"listChanged", false}}}, {"logging", Json::object()}}},
                 {"serverInfo", {{"name", "vellora-mcp"}, {"title", "Vellora computer use"}, {"version", "1.0.0"}}},
                 {"instructions", instructions}});
  }
  if (method == "ping") return respond(id, Json::object());
  if (method == "tools/list") return respond(id, Json{{"tools", toolList()}});
  if (method == "logging/setLevel") {
    int level = params.is_object() && params.contains("level") && params["level"].is_string()
                    ? severity(params["level"].get<std::string>())
                    : -1;
    if (level < 0) return fail(id, invalidParams, "Invalid params: level must be one of the log levels");
    {
      std::scoped_lock hold(lock_);
      logThreshold_ = level;
    }
    return respond(id, Json::object());
  }
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
      return fail(id, invalidParams, "Invalid params: tools/call needs a tool name");
    std::string name = params["name"];
    if (!findTool(name)) return fail(id, invalidParams, "Unknown tool: " + name);
    Json arguments = params.value("arguments", Json::object());
    if (!arguments.is_object()) return fail(id, invalidParams, "Invalid params: arguments must be an object");
    Json token;
    if (params.contains("_meta") && params["_meta"].is_object()) token = params["_meta"].value("progressToken", Json());
    std::scoped_lock hold(lock_);
    calls_.push_back(Call{id, name, std::move(arguments), std::move(token)});
    queued_.notify_one();
    return;
  }
  fail(id, methodNotFound, "Method not found: " + method);
}

void McpServer::handleNotification(const std::string& method, const Json& params) {
  if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId"))
    cancel(params["requestId"]);
  // Every other notification (initialized, roots changed...) needs nothing.
}

void McpServer::cancel(const Json& requestId) {
  std::optional<std::string> stopTurn;
  {
    std::scoped_lock hold(lock_);
    auto queuedCall = std::find_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.id == requestId; });
    if (queuedCall != calls_.end()) {
      calls_.erase(queuedCall);
      return;
    }
    if (running_ && *running_ == requestId && !runningCancelled_) {
      runningCancelled_ = true;
      stopTurn = turn_;
    }
  }
  // The helper reads this after the running request, which it checks
  // between the steps it can be stopped at; every later input of the turn
  // then fails as it would after the person's Stop.
  if (stopTurn && helper_) {
    try {
      helper_->post(Json{{"op", "stop"}, {"turn", *stopTurn}});
    } catch (const LinkClosed&) {
    }
  }
}

void McpServer::helperEvent(const Json& event) {
  if (event.value("event", "") != "stopped") return;
  std::string by = event.value("by", "");
  std::string turn = event.value("turn", "");
  const char* how = by == "escape" ? "with Escape" : by == "stop-pill" ? "with the Stop button" : nullptr;
  if (how)
    log("warning", "The person stopped the bot " + std::string(how) + " in " + turn +
                       ". Every later input of this task fails; end_task starts a new one.");
  else
    log("info", "Stopped " + turn + " because its call was cancelled.");
}

void McpServer::work() {
  for (;;) {
    Call call;
    std::string turn;
    {
      std::unique_lock hold(lock_);
      queued_.wait(hold, [&] { return stopping_ || !calls_.empty(); });
      if (stopping_) return;
      call = std::move(calls_.front());
      calls_.pop_front();
      running_ = call.id;
      runningCancelled_ = false;
      turn = turn_;
    }
    Json result = run(call, turn);
    bool cancelled;
    {
      std::scoped_lock hold(lock_);
      cancelled = runningCancelled_;
      running_.reset();
    }
    // A cancelled request gets no response.
    if (!cancelled) respond(call.id, std::move(result));
  }
}

Json McpServer::run(const Call& call, const std::string& turn) {
  const Tool& tool = *findTool(call.tool);
  auto toolError = [](const std::string& message) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
  };
  if (auto wrong = checkArguments(tool, call.arguments)) return toolError(*wrong);
  if (!helper_) return toolError("the helper is not running");
  bool typing = std::string(tool.op) == "type";
  // Typing is one request to the helper, which brings the app forward and
  // checks it once for the whole text, so its progress is its start and end.
  if (typing) progress(call.progressToken, 0, "typing");
  Json response;
  try {
    response = helper_->call(helperRequest(tool, call.arguments, turn));
  } catch (const LinkClosed& e) {
    return toolError(e.what());
  }
  if (!response.value("ok", false)) {
    const Json& error = response.value("error", Json::object());
    return toolError(error.is_object() ? error.value("message", std::string("the helper failed"))
                                       : "the helper failed");
  }
  if (typing) progress(call.progressToken, 1, "typed");
  if (std::string(tool.op) == "endTurn") {
    std::scoped_lock hold(lock_);
    turn_ = "task-" + std::to_string(++turnNumber_);
  }
  return Json{{"content", tool.present(response.value("result", Json::object()), call.arguments)}};
}

}  // namespace vellora::mcp
