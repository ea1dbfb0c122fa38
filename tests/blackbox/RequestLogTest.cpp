// The request log a person turns on with VELLORA_LOG: one line per request
// on standard error, never the peer's content.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <regex>
#include <sstream>

#include "tests/blackbox/Harness.h"

namespace vellora::blackbox {
namespace {

// The helper inherits this program's environment.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(const char* level) {
    if (const char* was = ::getenv("VELLORA_LOG")) previous_ = was;
    if (level) {
      ::setenv("VELLORA_LOG", level, 1);
    } else {
      ::unsetenv("VELLORA_LOG");
    }
  }
  ~ScopedLogLevel() {
    if (previous_) {
      ::setenv("VELLORA_LOG", previous_->c_str(), 1);
    } else {
      ::unsetenv("VELLORA_LOG");
    }
  }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  std::optional<std::string> previous_;
};

const std::string secret = "Tr0ub4dor&3 correct horse";

// Requests that carry content the log must not repeat: typed text, a made-up
// op word, a line that is not JSON. Each gets one response.
const char* const requests[] = {
    R"({"op":"hello","id":1})",
    R"({"op":"listApps","id":"two"})",
    R"({"op":"type","id":3,"turn":"t1","app":"gedit","text":"Tr0ub4dor&3 correct horse"})",
    R"({"op":"Tr0ub4dor&3","id":4})",
    R"(Tr0ub4dor&3 not json)",
};

// Runs the requests through a helper started at `level` and returns its
// standard error.
std::string logOf(const char* level) {
  ScopedLogLevel scoped(level);
  TempFolder folder;
  std::string socket = folder / "s";
  auto helper = startHelper(socket);
  {
    Peer peer(socket);
    for (const char* request : requests) {
      peer.send(std::string(request) + "\n");
      if (!peer.readLine()) ADD_FAILURE() << "no response to " << request;
    }
  }
  EXPECT_EQ(helper->waitExit(soon()), 0);
  return helper->allError();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RequestLog, InfoWritesOneLinePerRequestWithOpOutcomeAndDuration) {
  std::string log = logOf("info");
  EXPECT_EQ(log.find("Tr0ub4dor"), std::string::npos) << log;
  auto lines = linesOf(log);
  ASSERT_EQ(lines.size(), std::size(requests)) << log;
  static const char* const expected[] = {
      R"(op=hello id=1 outcome=ok)",          R"(op=listApps id="two" outcome=\S+)",
      R"(op=type id=3 outcome=[a-z-]+)",      R"(op=unknown id=4 outcome=bad-request)",
      R"(op=unreadable outcome=bad-request)",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_TRUE(std::regex_match(
        lines[i], std::regex(std::string("VelloraComputerUse: ") + expected[i] + " duration=[0-9]+\\.[0-9]ms")))
        << lines[i];
  }
}

TEST(RequestLog, DebugAddsNamesAndLengthsButNeverTheText) {
  std::string log = logOf("debug");
  EXPECT_EQ(log.find("Tr0ub4dor"), std::string::npos) << log;
  auto lines = linesOf(log);
  ASSERT_EQ(lines.size(), std::size(requests)) << log;
  std::string typed = lines[2];
  EXPECT_NE(typed.find(R"( turn="t1" app="gedit" )"), std::string::npos) << typed;
  EXPECT_NE(typed.find(" request=" + std::to_string(std::string(requests[2]).size()) + "B"), std::string::npos)
      << typed;
  EXPECT_NE(typed.find(" text=" + std::to_string(secret.size()) + "B"), std::string::npos) << typed;
  EXPECT_TRUE(std::regex_search(typed, std::regex(" response=[0-9]+B$"))) << typed;
}

TEST(RequestLog, UnsetOffOrUnknownLevelsLogNoRequests) {
  static const struct {
    const char* level;
    const char* error;
  } cases[] = {
      {nullptr, ""},
      {"off", ""},
      {"", ""},
      {"verbose\nop=hello",
       "VelloraComputerUse: VELLORA_LOG is \"verbose\\nop=hello\", not info, debug or off; "
       "requests are not logged\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "(unset)");
    EXPECT_EQ(logOf(c.level), c.error);
  }
}

}  // namespace
}  // namespace vellora::blackbox
