// The request envelope and the operations that need no desktop beyond the
// two permission answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sim/SimDesktop.h"
#include "session/Session.h"
#include "tests/unit/session/FakePresenter.h"

namespace vellora {
namespace {

class DispatchTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  testing::RecordingOverlay overlay;
  testing::RecordingGuide guide;
  std::shared_ptr<Session> session = Session::create(platform, overlay, guide);
  std::vector<Json> events;

  void SetUp() override {
    session->setEmit([this](const Json& e) { events.push_back(e); });
  }
  Json handle(const std::string& line) { return session->handle(line); }
  static Json error(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
  }
};

TEST_F(DispatchTest, HelloReportsVersionAndBothPermissionAnswers) {
  desktop.accessibility.trusted = true;
  desktop.capture.allowed = false;
  Json r = handle(R"({"op":"hello","id":7})");
  EXPECT_EQ(
      r, (Json{{"id", 7},
               {"ok", true},
               {"result", {{"version", 1}, {"permissions", {{"accessibility", true}, {"screenRecording", false}}}}}}));
  desktop.accessibility.trusted = false;
  desktop.capture.allowed = true;
  EXPECT_EQ(handle(R"({"op":"permissions"})")["result"], (Json{{"accessibility", false}, {"screenRecording", true}}));
}

TEST_F(DispatchTest, EchoesAnyIdAndAnswersNullWithoutOne) {
  static const struct {
    const char* line;
    Json id;
  } cases[] = {
      {R"({"op":"permissions"})", nullptr},
      {R"({"op":"permissions","id":null})", nullptr},
      {R"({"op":"permissions","id":"a"})", "a"},
      {R"({"op":"permissions","id":{"x":[1,2]}})", Json{{"x", {1, 2}}}},
      {R"({"op":"permissions","id":[1,"b",null]})", Json::array({1, "b", nullptr})},
      {R"({"op":"permissions","id":1.5})", 1.5},
      {R"({"op":"nope","id":-3})", -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Json r = handle(c.line);
    ASSERT_TRUE(r.contains("id"));
    EXPECT_EQ(r["id"], c.id);
  }
}

TEST_F(DispatchTest, UnreadableLinesGetTheResponseWithoutId) {
  static const char* lines[] = {
      "[]",
      "[1,2]",
      "\"hello\"",
      "42",
      "true",
      "null",
      "",
      " ",
      "\r",
      "{",
      "{\"op\":\"hello\"",
      "{'op':'hello'}",
      "{\"op\":\"hello\"} {}",
      "\xff\xfe",
      "{\"a\":\"\xc3\x28\"}",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(handle(line), (Json{{"ok", false}, {"error", error("bad-request", "not a JSON object")}}));
  }
}

TEST_F(DispatchTest, CarriageReturnAndSurroundingSpaceAreTrailingWhiteSpace) {
  EXPECT_EQ(handle("{\"op\":\"permissions\",\"id\":1}\r")["ok"], true);
  EXPECT_EQ(handle(" \t{\"op\":\"permissions\",\"id\":1} ")["ok"], true);
}

TEST_F(DispatchTest, UnknownOperationsNameWhatWasSent) {
  static const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {R"({"op":"Hello"})", "unknown op Hello"},
      {R"({"id":1})", "unknown op "},
      {R"({"op":5})", "unknown op "},
      {R"({"op":""})", "unknown op "},
      {R"({"op":"hello "})", "unknown op hello "},
      {R"({"op":"sh -c \"x\""})", "unknown op sh -c \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Json r = handle(c.line);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], error("bad-request", c.message));
  }
}

TEST_F(DispatchTest, ArgumentsAreExaminedInOrderAndEmptyStringsCountAsMissing) {
  static const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {R"({"op":"grant","app":"Calculator"})", "turn is missing"},
      {R"({"op":"grant","turn":"","app":"Calculator"})", "turn is missing"},
      {R"({"op":"grant","turn":7,"app":"Calculator"})", "turn is missing"},
      {R"({"op":"grant","turn":"t"})", "app is missing"},
      {R"({"op":"grant","turn":"t","app":null})", "app is missing"},
      {R"({"op":"resolveApp"})", "app is missing"},
      {R"({"op":"endTurn","turn":["t"]})", "turn is missing"},
      {R"({"op":"stop"})", "turn is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(handle(c.line)["error"], error("bad-request", c.message));
  }
}

TEST_F(DispatchTest, SetPolicyReplacesTheSetAndWithdrawsWholeScreenGrantsOnlyWhenTurnedOff) {
  handle(R"({"op":"setPolicy","alwaysAllowed":["a","b"],"screenControl":true})");
  EXPECT_EQ(session->alwaysAllowed(), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(session->screenControl());

  handle(R"({"op":"setPolicy","alwaysAllowed":["c"],"screenControl":true})");
  EXPECT_EQ(session->alwaysAllowed(), (std::set<std::string>{"c"}));

  handle(R"({"op":"setPolicy","alwaysAllowed":["c",1,"d"]})");
  EXPECT_TRUE(session->alwaysAllowed().empty());
  EXPECT_FALSE(session->screenControl());

  handle(R"({"op":"setPolicy","alwaysAllowed":"c","screenControl":1})");
  EXPECT_TRUE(session->alwaysAllowed().empty());
  EXPECT_FALSE(session->screenControl());
  EXPECT_EQ(handle(R"({"op":"setPolicy","id":2})"), (Json{{"id", 2}, {"ok", true}, {"result", Json::object()}}));
}

TEST_F(DispatchTest, StopSendsTheEventBeforeItsResponseEvenForAnUnknownTurn) {
  std::vector<Json> wire;
  session->setEmit([&](const Json& e) { wire.push_back(e); });
  wire.push_back(handle(R"({"op":"stop","turn":"t9","id":1})"));
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], (Json{{"event", "stopped"}, {"turn", "t9"}, {"by", "app"}}));
  EXPECT_EQ(wire[1]["ok"], true);
  EXPECT_TRUE(session->isStopped("t9"));
  handle(R"({"op":"endTurn","turn":"t9"})");
  EXPECT_FALSE(session->isStopped("t9"));
}

TEST_F(DispatchTest, GuideRequestsAnswerAtOnceAndQueueToTheMainThread) {
  Json r = handle(R"({"op":"guidePermissions","id":1,"openSettings":true})");
  EXPECT_EQ(r["result"], Json::object());
  EXPECT_TRUE(guide.calls.empty());
  desktop.loop.runUntilIdle();
  EXPECT_EQ(guide.calls, (std::vector<std::string>{"start open"}));

  handle(R"({"op":"cancelGuide"})");
  desktop.loop.runUntilIdle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"event", "permissions"}, {"outcome", "declined"}}));

  handle(R"({"op":"cancelGuide"})");
  handle(R"({"op":"guidePermissions","openSettings":"yes"})");
  desktop.loop.runUntilIdle();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(guide.calls.back(), "start");
}

TEST_F(DispatchTest, GuideEndAfterTheSessionIsGoneIsDropped) {
  handle(R"({"op":"guidePermissions"})");
  desktop.loop.runUntilIdle();
  session.reset();
  guide.cancel();
  EXPECT_TRUE(events.empty());
}

// The oracle is the suite's own verdict (the file's prefix) and, for what
// the suite accepts, whether the text opens with '{': no JSON reader of our
// own decides what the reader under test should have said.
TEST_F(DispatchTest, EveryObjectLineOfTheJsonSuiteIsARequestAndEveryInvalidOneIsUnreadable) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(VELLORA_TESTDATA) / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    // A line feed splits a file into several requests on the wire.
    if (text.find('\n') != std::string::npos) continue;
    SCOPED_TRACE(name);
    Json r = handle(text);
    bool unreadable = r == Json{{"ok", false}, {"error", error("bad-request", "not a JSON object")}};
    if (name[0] == 'n') {
      EXPECT_TRUE(unreadable);
    } else if (name[0] == 'y') {
      std::size_t first = text.find_first_not_of(" \t\r");
      bool object = first != std::string::npos && text[first] == '{';
      EXPECT_EQ(unreadable, !object);
    } else {
      // Left to the reader either way; only an answer of one of the two
      // shapes is asked for.
      EXPECT_TRUE(unreadable || r.contains("id")) << r.dump();
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

TEST_F(DispatchTest, LinesNestedBeyondTheBoundOrHoldingANulByteAreUnreadable) {
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string id;
    for (std::size_t i = 0; i < depth; ++i) id += open;
    if (*open == '{') id += "1";
    for (std::size_t i = 0; i < depth; ++i) id += close;
    return id;
  };
  const Json unreadable{{"ok", false}, {"error", error("bad-request", "not a JSON object")}};
  constexpr std::size_t inside = protocol::maxDepth - 1;  // the request object is the first level
  const struct {
    const char* what;
    std::string line;
    bool served;
  } cases[] = {
      {"arrays up to the bound", R"({"op":"permissions","id":)" + nested(inside, "[", "]") + "}", true},
      {"arrays one beyond", R"({"op":"permissions","id":)" + nested(inside + 1, "[", "]") + "}", false},
      {"objects up to the bound", R"({"op":"permissions","id":)" + nested(inside, "{\"a\":", "}") + "}", true},
      {"objects one beyond", R"({"op":"permissions","id":)" + nested(inside + 1, "{\"a\":", "}") + "}", false},
      {"60000 deep", R"({"op":"permissions","id":)" + nested(60000, "[", "]") + "}", false},
      {"brackets inside strings do not nest", R"({"op":"permissions","id":")" + std::string(5000, '[') + "\"}", true},
      {"escaped quotes keep the string open", R"({"op":"permissions","id":"\")" + std::string(600, '{') + R"(\\"})",
       true},
      {"NUL after the object", std::string(R"({"op":"stop","turn":"t","id":2})") + '\0' + "\xff\xfe junk", false},
      {"NUL before the object", std::string(1, '\0') + R"({"op":"permissions"})", false},
      {"NUL inside a string", std::string(R"({"op":"permissions","id":"a)") + '\0' + "b\"}", false},
      {"escaped NUL is a character", R"({"op":"permissions","id":"a\u0000b"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json r = handle(c.line);
    if (c.served) {
      EXPECT_EQ(r["ok"], true) << r.dump().substr(0, 200);
      EXPECT_NO_THROW(protocol::serialise(r));
    } else {
      EXPECT_EQ(r, unreadable);
    }
  }
  EXPECT_FALSE(session->isStopped("t"));
}

}  // namespace
}  // namespace vellora
