#include "McpServer.h"

#include <poll.h>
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

McpServer::McpServer(int input, int output, HelperLink& helper) : input_(input), output_(output), helper_(helper) {}

McpServer::End McpServer::serve(int signals) {
  std::string pending;
  char buffer[65536];
  auto onHelper = [this](HelperMessage&& m) { helperMessage(std::move(m)); };
  for (;;) {
    pollfd fds[3] = {{input_, POLLIN, 0}, {helper_.fd(), POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, signals >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return End::ClientWent;
    }
    if (signals >= 0 && (fds[2].revents & POLLIN)) return End::Signal;
    // The helper first: a stop it reports is logged before the next call.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      try {
        helper_.read(onHelper, false);
      } catch (const LinkClosed&) {
        return End::HelperWent;
      }
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(input_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // An unterminated last line is still a message.
      if (!pending.empty()) handleLine(pending);
      return End::ClientWent;
    }
    std::size_t scanned = pending.size();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t feed; (feed = pending.find('\n', scanned)) != std::string::npos; start = scanned = feed + 1)
      handleLine(std::string_view(pending).substr(start, feed - start));
    pending.erase(0, start);
  }
}

void McpServer::send(const Json& message, std::string_view image) {
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!image.empty()) {
    // The picture is base64 text, which the writer would leave as it is.
    static constexpr std::string_view emptyData = "\"data\":\"\"";
    if (auto at = line.find(emptyData); at != std::string::npos) line.insert(at + emptyData.size() - 1, image);
  }
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(output_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The client no longer reads: the end of its input follows and ends
    // the bridge.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void McpServer::respond(const Json& id, Json result, std::string_view image) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  send(message, image);
}

void McpServer::fail(const Json& id, int code, const std::string& message) {
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void McpServer::toolError(const Json& id, const std::string& message) {
  respond(id, Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}});
}

void McpServer::log(const std::string& level, const Json& data) {
  if (severity(level) < logThreshold_) return;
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
  if (!message.contains("id")) {
    if (*method == "notifications/cancelled" && params.is_object() && params.contains("requestId"))
      cancel(params["requestId"]);
    // Every other notification (initialized, roots changed...) needs nothing.
    return;
  }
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
    logThreshold_ = level;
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
    calls_.push_back(Call{id, name, std::move(arguments), std::move(token)});
    return startNext();
  }
  fail(id, methodNotFound, "Method not found: " + method);
}

void McpServer::cancel(const Json& requestId) {
  auto queued = std::find_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.id == requestId; });
  if (queued != calls_.end()) {
    calls_.erase(queued);
    return;
  }
  if (!running_ || running_->call.id != requestId || running_->cancelled) return;
  running_->cancelled = true;
  // The helper reads this after the running request, which it checks
  // between the steps it can be stopped at; every later input of the turn
  // then fails as it would after the person's Stop.
  try {
    helper_.send(Json{{"op", "stop"}, {"turn", turn_}});
  } catch (const LinkClosed&) {
  }
}

void McpServer::startNext() {
  while (!running_ && !calls_.empty()) {
    Call call = std::move(calls_.front());
    calls_.pop_front();
    const Tool& tool = *findTool(call.tool);
    if (auto wrong = checkArguments(tool, call.arguments)) {
      toolError(call.id, *wrong);
      continue;
    }
    if (helperGone_) {
      toolError(call.id, "the helper has ended");
      continue;
    }
    // Typing is one request to the helper, which brings the app forward and
    // checks it once for the whole text, so its progress is its start and
    // its end.
    if (std::string_view(tool.op) == "type") progress(call.progressToken, 0, "typing");
    try {
      Picture picture = std::string_view(tool.op) == "screenshot" ? Picture::Apart : Picture::InResult;
      std::int64_t id = helper_.send(helperRequest(tool, call.arguments, turn_), picture);
      running_ = Running{std::move(call), id};
    } catch (const LinkClosed& e) {
      helperGone_ = true;
      toolError(call.id, e.what());
    }
  }
}

void McpServer::helperMessage(HelperMessage&& message) {
  const Json& json = message.json;
  if (!json.is_object()) return;
  if (json.contains("event") && !json.contains("ok")) {
    if (json.value("event", "") != "stopped") return;
    std::string by = json.value("by", "");
    std::string turn = json.value("turn", "");
    const char* how = by == "escape" ? "with Escape" : by == "stop-pill" ? "with the Stop button" : nullptr;
    if (how)
      log("warning", "The person stopped the bot " + std::string(how) + " in " + turn +
                         ". Every later input of this task fails; end_task starts a new one.");
    else
      log("info", "Stopped " + turn + " because its call was cancelled.");
    return;
  }
  // Anything else answers the running call, or a stop the bridge posted.
  if (running_ && json.contains("id") && json["id"] == running_->helperId) {
    finish(std::move(message));
    startNext();
  }
}

void McpServer::finish(HelperMessage&& response) {
  Running done = std::move(*running_);
  running_.reset();
  const Tool& tool = *findTool(done.call.tool);
  const Json& json = response.json;
  bool ok = json.value("ok", false);
  if (ok && std::string_view(tool.op) == "type") progress(done.call.progressToken, 1, "typed");
  if (ok && std::string_view(tool.op) == "endTurn") turn_ = "task-" + std::to_string(++turnNumber_);
  // A cancelled call gets no response.
  if (done.cancelled) return;
  if (!ok) {
    const Json error = json.value("error", Json::object());
    return toolError(done.call.id, error.is_object() ? error.value("message", std::string("the helper failed"))
                                                     : std::string("the helper failed"));
  }
  Json result = Json::object();
  result["content"] = tool.present(json.value("result", Json::object()), done.call.arguments);
  respond(done.call.id, std::move(result), response.image);
}

}  // namespace vellora::mcp
