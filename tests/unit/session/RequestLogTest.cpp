// The request log's lines: one per request whatever the peer put in the
// names it shows, and nothing of a request's content beyond its length.
#include "session/RequestLog.h"

#include <gtest/gtest.h>

#include <vector>

namespace vellora {
namespace {

struct Captured {
  std::vector<std::string> lines;
  diagnostics::Sink sink() {
    return [this](std::string_view bytes) { lines.emplace_back(bytes); };
  }
};

TEST(RequestLogLines, PeerChosenNamesStayOnOneBoundedLine) {
  static const struct {
    const char* what;
    Json id;
    std::string shown;
  } cases[] = {
      {"line breaks", "a\nb\rc", R"(id="a\nb\rc")"},
      {"long", std::string(100, 'x'), R"(id=")" + std::string(39, 'x') + "..."},
      {"not ascii", "Köln", R"(id="K\u00f6ln")"},
      {"an object", Json{{"k", 1}}, R"(id={"k":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Captured out;
    RequestLog log(RequestLog::Level::debug, out.sink());
    Json request{{"op", "type"}, {"id", c.id}, {"turn", c.id}, {"app", c.id}, {"text", "line one\nline two"}};
    log.record("type", &request, 80, Json{{"ok", true}}, std::chrono::milliseconds(3));
    ASSERT_EQ(out.lines.size(), 1u);
    const std::string& line = out.lines[0];
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
    EXPECT_EQ(line.find("line one"), std::string::npos) << line;
    EXPECT_NE(line.find(" text=17B "), std::string::npos) << line;
  }
}

TEST(RequestLogLines, OutcomeIsOkOrTheErrorCode) {
  Captured out;
  RequestLog log(RequestLog::Level::info, out.sink());
  Json request{{"op", "click"}, {"id", 9}};
  log.record("click", &request, 20, Json{{"id", 9}, {"ok", true}, {"result", Json::object()}},
             std::chrono::microseconds(41240));
  log.record("click", &request, 20,
             Json{{"id", 9}, {"ok", false}, {"error", {{"code", "target-changed"}, {"message", "m"}}}},
             std::chrono::microseconds(100));
  log.record("unreadable", nullptr, 7, Json{{"ok", false}, {"error", {{"code", "bad-request"}, {"message", "m"}}}},
             std::chrono::microseconds(0));
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "VelloraComputerUse: op=click id=9 outcome=ok duration=41.2ms\n",
                           "VelloraComputerUse: op=click id=9 outcome=target-changed duration=0.1ms\n",
                           "VelloraComputerUse: op=unreadable outcome=bad-request duration=0.0ms\n",
                       }));
}

}  // namespace
}  // namespace vellora
