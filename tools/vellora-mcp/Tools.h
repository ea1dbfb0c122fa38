// The bridge's tools: one table entry per tool, naming the helper operation
// it sends, its arguments (which become both the tool's JSON Schema and the
// check of a call's arguments) and how the helper's result is shown to the
// agent. Every argument is passed to the helper under its own name, so a
// tool is exactly one helper request. Pure data and pure functions; any
// thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vellora::mcp {

using Json = nlohmann::json;

enum class ArgType { String, Number, Integer };
enum class Required { Yes, No };
enum class InTurn { Yes, No };

struct Arg {
  const char* name;
  ArgType type;
  Required required;
  const char* description;
  std::vector<Json> choices = {};
};

struct Tool {
  const char* name;
  const char* title;
  const char* description;
  const char* op;  // the helper's operation
  InTurn inTurn;   // whether the request names the session's turn
  std::vector<Arg> args;
  // The tool result's content for the helper's successful result.
  Json (*present)(const Json& result, const Json& arguments);
};

const std::vector<Tool>& tools();
const Tool* findTool(const std::string& name);

// The "tools" array of a tools/list result.
Json toolList();

// Why `arguments` do not fit the tool's schema, or nothing when they do.
std::optional<std::string> checkArguments(const Tool& tool, const Json& arguments);

// The helper request for one call in `turn`.
Json helperRequest(const Tool& tool, const Json& arguments, const std::string& turn);

}  // namespace vellora::mcp
