// The wire as a peer sees it: framing, the envelope of every response, and
// requests answered one at a time in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/blackbox/Harness.h"

namespace vellora::blackbox {
namespace {

using nlohmann::json;

const json unreadable = json::parse(R"({"ok":false,"error":{"code":"bad-request","message":"not a JSON object"}})");

// The permission answers depend on the desktop; the test asks for booleans.
json helloResult(const json& id) {
  return {{"id", id},
          {"ok", true},
          {"result", {{"version", 1}, {"permissions", {{"accessibility", "<bool>"}, {"screenRecording", "<bool>"}}}}}};
}

bool matches(const json& actual, const json& expected) {
  if (expected == "<bool>") return actual.is_boolean();
  if (expected.is_object()) {
    if (!actual.is_object() || actual.size() != expected.size()) return false;
    for (auto& [key, value] : expected.items())
      if (!actual.contains(key) || !matches(actual[key], value)) return false;
    return true;
  }
  return actual == expected;
}

class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    helper = startHelper(socket);
    peer = std::make_unique<Peer>(socket);
  }
  void TearDown() override {
    peer.reset();
    EXPECT_EQ(helper->waitExit(soon()), 0);
    EXPECT_EQ(helper->allError(), "");
  }
  json next() {
    auto line = peer->readLine();
    if (!line) throw std::runtime_error("no response");
    return json::parse(*line);
  }

  TempFolder folder;
  std::string socket = folder / "s";
  std::unique_ptr<Process> helper;
  std::unique_ptr<Peer> peer;
};

TEST_F(Wire, EnvelopeOfEveryKindOfLine) {
  const std::string longId(70000, 'x');
  const struct {
    const char* what;
    std::string line;            // sent as is, then a line feed
    std::optional<json> answer;  // nullopt: none expected
  } cases[] = {
      {"hello with an id", R"({"op":"hello","id":7})", helloResult(7)},
      {"object id echoed", R"({"op":"hello","id":{"a":[1,{"b":null}]}})",
       helloResult(json::parse(R"({"a":[1,{"b":null}]})"))},
      {"array id echoed", R"({"id":[1,"two",3.5],"op":"hello"})", helloResult(json::parse(R"([1,"two",3.5])"))},
      {"missing id", R"({"op":"hello"})", helloResult(nullptr)},
      {"array line", R"([{"op":"hello","id":1}])", unreadable},
      {"number line", "42", unreadable},
      {"string line", R"("hello")", unreadable},
      {"not JSON", "{op:hello}", unreadable},
      {"op names are case-sensitive", R"({"op":"Hello","id":3})",
       json{{"id", 3}, {"ok", false}, {"error", {{"code", "bad-request"}, {"message", "unknown op Hello"}}}}},
      {"absent op", R"({"id":4})",
       json{{"id", 4}, {"ok", false}, {"error", {{"code", "bad-request"}, {"message", "unknown op "}}}}},
      {"CRLF line", "{\"op\":\"hello\",\"id\":5}\r", helloResult(5)},
      {"lone carriage return", "\r", unreadable},
      {"empty line", "", std::nullopt},
      {"line longer than one read", R"({"op":"hello","id":")" + longId + "\"}", helloResult(longId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker request after each line shows what the line itself got.
    peer->send(c.line + "\n{\"op\":\"hello\",\"id\":\"marker\"}\n");
    if (c.answer) {
      json got = next();
      EXPECT_TRUE(matches(got, *c.answer)) << got.dump();
    }
    EXPECT_EQ(next()["id"], "marker");
  }
}

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Lines the reader once cut short at a NUL byte or walked recursively to a
// stack overflow: each is answered as unreadable and the helper goes on.
TEST_F(Wire, DeepNestingAndNulBytesMakeALineUnreadableAndServingGoesOn) {
  const struct {
    const char* what;
    std::string line;
    json answer;
  } cases[] = {
      {"an id 60000 arrays deep", R"({"op":"hello","id":)" + nestedArrays(60000) + "}", unreadable},
      {"an id of 200000 open arrays", R"({"op":"hello","id":)" + std::string(200000, '['), unreadable},
      {"nesting at the bound", R"({"op":"hello","id":)" + nestedArrays(511) + "}",
       helloResult(json::parse(nestedArrays(511)))},
      {"one level beyond", R"({"op":"hello","id":)" + nestedArrays(512) + "}", unreadable},
      {"a NUL byte after a stop", std::string(R"({"op":"stop","turn":"t","id":2})") + '\0' + "\xc3\x28 junk",
       unreadable},
      {"a NUL byte alone", std::string(1, '\0'), unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer->send(c.line + "\n{\"op\":\"hello\",\"id\":\"marker\"}\n");
    json got = next();
    EXPECT_TRUE(matches(got, c.answer)) << got.dump().substr(0, 200);
    EXPECT_EQ(next()["id"], "marker");
  }
  // A served stop would have sent its event too.
  EXPECT_FALSE(peer->hasData());
}

TEST_F(Wire, PipelinedRequestsAreAnsweredInOrder) {
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += "{\"op\":\"hello\",\"id\":" + std::to_string(i) + "}\n";
  peer->send(burst);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(next()["id"], i);
  EXPECT_FALSE(peer->hasData());
}

TEST_F(Wire, RequestSplitAcrossWritesIsAnsweredOnce) {
  peer->send("{\"op\":\"hel");
  peer->send("lo\",");
  peer->send("\"id\":9}\n{\"op\":\"hello\",\"id\":10}\n");
  EXPECT_EQ(next()["id"], 9);
  EXPECT_EQ(next()["id"], 10);
}

TEST_F(Wire, UnterminatedLastLineGetsNoResponse) {
  peer->send("{\"op\":\"hello\",\"id\":1}\n{\"op\":\"hello\",\"id\":2}");
  peer->shutdownWriting();
  auto rest = peer->readToEnd();
  ASSERT_TRUE(rest);
  ASSERT_EQ(std::count(rest->begin(), rest->end(), '\n'), 1) << *rest;
  EXPECT_EQ(json::parse(rest->substr(0, rest->size() - 1))["id"], 1);
}

}  // namespace
}  // namespace vellora::blackbox
