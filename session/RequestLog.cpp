#include "session/RequestLog.h"

#include <cstdio>
#include <cstdlib>

namespace vellora {

namespace {

// Ids, turns and app words are the peer's own, so they are shown as bounded
// ASCII JSON: a line break or a long value cannot split or flood the log.
std::string shown(const Json& value) {
  constexpr std::size_t limit = 40;
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

std::string outcome(const Json& response) {
  auto ok = response.find("ok");
  if (ok != response.end() && ok->is_boolean() && ok->get<bool>()) return "ok";
  auto error = response.find("error");
  if (error != response.end() && error->is_object()) {
    auto code = error->find("code");
    if (code != error->end() && code->is_string()) return code->get<std::string>();
  }
  return "failed";
}

std::string milliseconds(RequestLog::Clock::duration took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fms", std::chrono::duration<double, std::milli>(took).count());
  return text;
}

void appendField(std::string& line, const Json& request, const char* key) {
  auto it = request.find(key);
  if (it != request.end()) line += std::string(" ") + key + "=" + shown(*it);
}

}  // namespace

RequestLog::RequestLog(Level level, diagnostics::Sink sink) : level_(level), sink_(std::move(sink)) {}

std::optional<RequestLog::Level> RequestLog::levelNamed(std::string_view word) {
  if (word.empty() || word == "off") return Level::off;
  if (word == "info") return Level::info;
  if (word == "debug") return Level::debug;
  return std::nullopt;
}

const RequestLog& RequestLog::shared() {
  // Never destroyed: the server thread may still be finishing a request
  // while the process exits.
  static const auto* log = [] {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread could change it
    const char* word = std::getenv("VELLORA_LOG");
    auto level = levelNamed(word ? word : "");
    if (!level) {
      diagnostics::line(diagnostics::writeStandardError,
                        "VELLORA_LOG is " + shown(Json(word)) + ", not info, debug or off; requests are not logged");
    }
    return new RequestLog(level.value_or(Level::off), diagnostics::writeStandardError);
  }();
  return *log;
}

void RequestLog::record(std::string_view op, const Json* request, std::size_t lineBytes, const Json& response,
                        Clock::duration took) const {
  if (level_ == Level::off) return;
  std::string line = "op=" + std::string(op);
  if (request) appendField(line, *request, "id");
  line += " outcome=" + outcome(response) + " duration=" + milliseconds(took);
  if (level_ == Level::debug) {
    if (request) {
      appendField(line, *request, "turn");
      appendField(line, *request, "app");
    }
    line += " request=" + std::to_string(lineBytes) + "B";
    if (request) {
      auto text = request->find("text");
      if (text != request->end() && text->is_string()) {
        line += " text=" + std::to_string(text->get_ref<const std::string&>().size()) + "B";
      }
    }
    line += " response=" + std::to_string(protocol::serialise(response).size()) + "B";
  }
  diagnostics::line(sink_, line);
}

}  // namespace vellora
