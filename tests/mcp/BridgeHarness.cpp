#include "tests/mcp/BridgeHarness.h"

#include <stdexcept>

namespace vellora::mcptest {

namespace {

harness::Process start(const std::vector<std::string>& arguments, Desktop desktop, const std::string& program) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  harness::ProcessOptions options;
  if (desktop == Desktop::Without) options.unset = {"DISPLAY"};
  return harness::Process(words, options);
}

}  // namespace

Bridge::Bridge(const std::vector<std::string>& arguments, Desktop desktop, const std::string& program)
    : process_(start(arguments, desktop, program)) {}

Bridge::~Bridge() {
  // Leave as a client does, so the bridge removes its private folder; the
  // process is killed only when it does not go.
  process_.closeInput();
  process_.waitExit(Clock::now() + std::chrono::seconds(15));
}

std::optional<Json> Bridge::next(Deadline deadline) {
  auto line = process_.outputLine(deadline);
  if (!line) return std::nullopt;
  return Json::parse(*line);
}

Json Bridge::request(const std::string& method, const Json& params, Deadline deadline) {
  long id = nextId_++;
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  while (auto message = next(deadline)) {
    if (message->contains("id") && (*message)["id"] == id) return *message;
    notifications_.push_back(*message);
  }
  throw std::runtime_error("no response to " + method + " before the deadline");
}

std::string Bridge::startLine() {
  const std::string mark = "vellora-mcp: serving with the helper (pid ";
  auto lineEnd = [&](const std::string& error) {
    auto at = error.find(mark);
    return at == std::string::npos ? std::string::npos : error.find('\n', at);
  };
  std::string error =
      process_.errorUntil([&](const std::string& all) { return lineEnd(all) != std::string::npos; }, soon());
  auto end = lineEnd(error);
  if (end == std::string::npos) return {};
  auto at = error.find(mark) + mark.size();
  return error.substr(at, end - at);
}

pid_t Bridge::helperPid() {
  std::string line = startLine();
  return line.empty() ? -1 : static_cast<pid_t>(std::stol(line));
}

std::string Bridge::helperSocket() {
  std::string line = startLine();
  auto at = line.find(") on ");
  return at == std::string::npos ? std::string() : line.substr(at + 5);
}

Json initializeParams(const std::string& revision) {
  return Json{{"protocolVersion", revision},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "test_mcp"}, {"version", "1"}}}};
}

}  // namespace vellora::mcptest
