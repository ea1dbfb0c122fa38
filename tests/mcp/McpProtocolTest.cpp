// The bridge's own protocol handling, against the real bridge and its real
// helper without a desktop: JSON-RPC framing and errors, the handshake, the
// tool list, tool errors, and the end of the helper when the client goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "tests/mcp/BridgeHarness.h"

namespace vellora::mcptest {
namespace {

Json initialized(Bridge& bridge) {
  Json answer = bridge.request("initialize", initializeParams());
  bridge.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return answer;
}

Json call(Bridge& bridge, const std::string& tool, const Json& arguments) {
  return bridge.request("tools/call", Json{{"name", tool}, {"arguments", arguments}});
}

std::string firstText(const Json& response) {
  for (const Json& part : response["result"]["content"])
    if (part["type"] == "text") return part["text"];
  return {};
}

TEST(McpProtocol, AnswersEveryMalformedMessageWithItsJsonRpcErrorAndStaysOpen) {
  static const struct {
    const char* line;
    int code;
    Json id;
  } cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"", -32700, nullptr},
      {"not json at all", -32700, nullptr},
      {"[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}]", -32600, nullptr},
      {"42", -32600, nullptr},
      {"{\"jsonrpc\":\"1.0\",\"id\":3,\"method\":\"ping\"}", -32600, 3},
      {"{\"id\":4,\"method\":\"ping\"}", -32600, 4},
      {"{\"jsonrpc\":\"2.0\",\"id\":5}", -32600, 5},
      {"{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":7}", -32600, 6},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}", -32600, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":{\"a\":1},\"method\":\"ping\"}", -32600, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"params\":3}", -32600, 7},
      {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"resources/list\"}", -32601, 8},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"nine\",\"method\":\"Tools/List\"}", -32601, "nine"},
      {"{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"tools/call\",\"params\":{\"name\":\"no_such_tool\"}}", -32602, 10},
      {"{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"tools/call\",\"params\":{}}", -32602, 11},
      {"{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"tools/call\",\"params\":{\"name\":\"click\",\"arguments\":[1]}}",
       -32602, 12},
      {"{\"jsonrpc\":\"2.0\",\"id\":13,\"method\":\"initialize\",\"params\":{}}", -32602, 13},
      {"{\"jsonrpc\":\"2.0\",\"id\":14,\"method\":\"logging/setLevel\",\"params\":{\"level\":\"loud\"}}", -32602, 14},
  };
  Bridge bridge;
  initialized(bridge);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    bridge.sendLine(c.line);
    auto answer = bridge.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["jsonrpc"], "2.0");
    EXPECT_EQ((*answer)["id"], c.id);
    EXPECT_EQ((*answer)["error"]["code"], c.code) << answer->dump();
    EXPECT_TRUE((*answer)["error"]["message"].is_string());
  }
  // Notifications, unknown ones too, and responses get no answer; the next
  // request is still served.
  bridge.sendLine("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/roots/list_changed\"}");
  bridge.sendLine("{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}");
  bridge.sendLine("");
  Json pong = bridge.request("ping", Json::object());
  EXPECT_EQ(pong["result"], Json::object());
  EXPECT_TRUE(bridge.notifications().empty());
}

TEST(McpProtocol, NegotiatesEachRevisionTheSdkOffersAndTheNewestForAnyOther) {
  static const struct {
    const char* offered;
    const char* answered;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
               {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2024-10-07"}, {"2031-01-01", "2025-11-25"}};
  Bridge bridge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    Json answer = bridge.request("initialize", initializeParams(c.offered));
    EXPECT_EQ(answer["result"]["protocolVersion"], c.answered);
    EXPECT_TRUE(answer["result"]["capabilities"].contains("tools"));
    EXPECT_TRUE(answer["result"]["capabilities"].contains("logging"));
    EXPECT_EQ(answer["result"]["serverInfo"]["name"], "vellora-mcp");
  }
}

TEST(McpProtocol, ListsEveryToolWithADescriptionAndAnObjectSchema) {
  Bridge bridge;
  initialized(bridge);
  Json answer = bridge.request("tools/list", Json::object());
  std::set<std::string> names;
  for (const Json& tool : answer["result"]["tools"]) {
    names.insert(tool["name"].get<std::string>());
    SCOPED_TRACE(tool.dump());
    EXPECT_GT(tool["description"].get<std::string>().size(), 40u);
    EXPECT_EQ(tool["inputSchema"]["type"], "object");
    for (auto& [key, property] : tool["inputSchema"]["properties"].items()) {
      EXPECT_TRUE(property.contains("type")) << key;
      EXPECT_TRUE(property["description"].is_string()) << key;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"list_apps", "grant_app", "screenshot", "ui_tree", "click", "type", "key",
                                          "scroll", "end_task", "permission_status"}));
}

TEST(McpProtocol, BadArgumentsAndHelperFailuresAreToolErrorsWithTheirMessages) {
  static const struct {
    const char* tool;
    const char* arguments;
    const char* message;
  } cases[] = {
      // The bridge's own check of the schema it publishes.
      {"click", R"({"app":"gedit","x":"10","y":5})", "x must be a number"},
      {"click", R"({"app":"gedit","button":"middle","x":1,"y":1})", "button must be one of \"left\", \"right\""},
      {"click", R"({"app":"gedit","count":1.5,"x":1,"y":1})", "count must be an integer"},
      {"type", R"({"app":"gedit"})", "text is required"},
      {"screenshot", R"({"turn":"mine"})", "unknown argument turn"},
      // The helper's own messages, passed on as they are.
      {"screenshot", R"({})", "the whole screen needs an Allow in this turn"},
      {"ui_tree", R"({"app":"whole-computer"})", "name the app this action is for"},
      {"click", R"({"app":"whole-computer","x":1,"y":1})", "name the app this action is for"},
  };
  Bridge bridge;
  initialized(bridge);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    Json answer = call(bridge, c.tool, Json::parse(c.arguments));
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["isError"], true);
    EXPECT_EQ(firstText(answer), c.message);
  }
  Json status = call(bridge, "permission_status", Json::object());
  EXPECT_FALSE(status["result"].value("isError", false));
  Json permissions = Json::parse(firstText(status));
  EXPECT_TRUE(permissions["accessibility"].is_boolean());
  EXPECT_TRUE(permissions["screenRecording"].is_boolean());
}

TEST(McpProtocol, TheHelperAndItsFolderAreGoneWhenTheClientGoes) {
  // How the client goes: at the end of its input, in the middle of a call,
  // or by a signal to the bridge.
  enum class Going { EndOfInput, MidCall, Signal };
  for (Going going : {Going::EndOfInput, Going::MidCall, Going::Signal}) {
    SCOPED_TRACE(static_cast<int>(going));
    Bridge bridge;
    pid_t helper = bridge.helperPid();
    std::string socket = bridge.helperSocket();
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(std::filesystem::exists(socket)) << socket;
    EXPECT_EQ(std::filesystem::status(std::filesystem::path(socket).parent_path()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    initialized(bridge);
    if (going == Going::MidCall) {
      bridge.send(Json{{"jsonrpc", "2.0"},
                       {"id", 50},
                       {"method", "tools/call"},
                       {"params", {{"name", "list_apps"}, {"arguments", Json::object()}}}});
      bridge.send(Json{{"jsonrpc", "2.0"},
                       {"id", 51},
                       {"method", "tools/call"},
                       {"params", {{"name", "permission_status"}, {"arguments", Json::object()}}}});
    }
    if (going == Going::Signal)
      bridge.signal(SIGTERM);
    else
      bridge.closeInput();
    EXPECT_EQ(bridge.waitExit(soon()), 0);
    EXPECT_FALSE(processExists(helper));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path()));
  }
}

TEST(McpProtocol, AHelperThatEndsOnItsOwnEndsTheBridgeWithItsReason) {
  Bridge bridge;
  pid_t helper = bridge.helperPid();
  std::string socket = bridge.helperSocket();
  initialized(bridge);
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  EXPECT_EQ(bridge.waitExit(soon()), 1);
  EXPECT_NE(bridge.errorUntil("the helper has ended").find("vellora-mcp: the helper has ended"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socket).parent_path()));
}

TEST(McpProtocol, AHelperThatCannotStartFailsTheBridgeWithItsReason) {
  Bridge bridge({"--helper", "/nonexistent/VelloraComputerUse"});
  EXPECT_EQ(bridge.waitExit(soon()), 1);
  EXPECT_NE(bridge.errorUntil("\n").find("no helper at /nonexistent/VelloraComputerUse"), std::string::npos);
}

}  // namespace
}  // namespace vellora::mcptest
