#include "Tools.h"

#include <algorithm>
#include <cmath>

namespace vellora::mcp {

namespace {

Json text(const std::string& s) { return Json{{"type", "text"}, {"text", s}}; }

Json asJson(const Json& result, const Json&) { return Json::array({text(result.dump())}); }

Json apps(const Json& result, const Json&) { return Json::array({text(result.value("apps", Json::array()).dump())}); }

Json granted(const Json& result, const Json&) {
  return Json::array({text("Granted " + result.value("name", std::string()) + " (" +
                           result.value("appId", std::string()) + ") for the current task.")});
}

Json screenshot(const Json& result, const Json& arguments) {
  std::string of = arguments.contains("app") ? arguments["app"].get<std::string>() : "the display";
  if (of == "whole-computer") of = "the display";
  long width = result.value("width", 0L), height = result.value("height", 0L);
  return Json::array(
      {Json{{"type", "image"}, {"data", result.value("image", std::string())}, {"mimeType", "image/jpeg"}},
       text("Screenshot of " + of + ": " + std::to_string(width) + "x" + std::to_string(height) +
            " pixels. The x and y of click and scroll are pixels of this picture, from its top-left corner; "
            "the helper maps them to the screen through this screenshot until the next one in this task.")});
}

Json treeText(const Json& result, const Json&) { return Json::array({text(result.value("text", std::string()))}); }

Json done(const char* what) { return Json::array({text(what)}); }
Json clicked(const Json&, const Json&) { return done("Clicked."); }
Json typed(const Json&, const Json&) { return done("Typed."); }
Json pressed(const Json&, const Json&) { return done("Pressed."); }
Json scrolled(const Json&, const Json&) { return done("Scrolled."); }
Json ended(const Json&, const Json&) {
  return done(
      "The task has ended. The next call starts a new task: grants, screenshots and element "
      "references start afresh.");
}

const char* appArg = "The application: its appId or name from list_apps.";
const char* windowArg = "Optional: a window number from list_apps, to aim at that window of the app.";

const std::vector<Tool> table = {
    {"list_apps",
     "List applications",
     "Lists the running applications with their appId, name, whether each is frontmost, and their on-screen "
     "windows (number, title, bounds). Use an appId or name as the app argument of the other tools.",
     "listApps",
     InTurn::No,
     {},
     apps},
    {"grant_app",
     "Allow an application for this task",
     "Allows the bot to look at and act on one application for the current task (until end_task). Pass "
     "\"whole-computer\" to allow every application and the whole screen. Any grant also allows a "
     "screenshot of the whole display.",
     "grant",
     InTurn::Yes,
     {{"app", ArgType::String, Required::Yes,
       "The application to allow: an appId or name from list_apps, or \"whole-computer\"."}},
     granted},
    {"screenshot",
     "Take a screenshot",
     "A JPEG picture of one granted application's windows, or of the whole display when app is left out. "
     "Later click and scroll coordinates are pixels of the latest screenshot in this task.",
     "screenshot",
     InTurn::Yes,
     {{"app", ArgType::String, Required::No,
       "The application to picture; leave out (or \"whole-computer\") for the whole display."}},
     screenshot},
    {"ui_tree",
     "Read an application's interface",
     "The accessibility tree of a granted application as text: one line per element, indented by depth, "
     "with a reference like [e12], the role, the label in quotes, the frame (x,y,width,height) in screen "
     "points, the states that hold in braces (focused, disabled, checked, selected, expanded, …) and the "
     "current value after = (a field's text, a slider's number). Pass a reference as the element of click to "
     "press that element.",
     "uiTree",
     InTurn::Yes,
     {{"app", ArgType::String, Required::Yes, appArg}},
     treeText},
    {"click",
     "Click",
     "Clicks in a granted application: either an element reference from the latest ui_tree of this task "
     "(pressed through accessibility where it can be), or x and y in pixels of the latest screenshot of "
     "this task.",
     "click",
     InTurn::Yes,
     {{"app", ArgType::String, Required::Yes, appArg},
      {"element", ArgType::String, Required::No,
       "An element reference such as e12 from the latest ui_tree; x and y are then ignored."},
      {"x", ArgType::Number, Required::No, "Pixels from the left edge of the latest screenshot (without element)."},
      {"y", ArgType::Number, Required::No, "Pixels from the top edge of the latest screenshot (without element)."},
      {"button", ArgType::String, Required::No, "The mouse button; left when left out.", {"left", "right"}},
      {"count", ArgType::Integer, Required::No, "2 for a double click; one click when left out.", {1, 2}},
      {"window", ArgType::Integer, Required::No, windowArg}},
     clicked},
    {"type",
     "Type text",
     "Types text into the focused control of a granted application, any Unicode text; a line feed "
     "presses Return. Click the control first.",
     "type",
     InTurn::Yes,
     {{"app", ArgType::String, Required::Yes, appArg},
      {"text", ArgType::String, Required::Yes, "The text to type."},
      {"window", ArgType::Integer, Required::No, windowArg}},
     typed},
    {"key",
     "Press a key combination",
     "Presses one key combination in a granted application, such as return, escape, tab, ctrl+a, "
     "shift+tab, alt+f4, up, page_down or f5: modifiers joined to the key with +.",
     "key",
     InTurn::Yes,
     {{"app", ArgType::String, Required::Yes, appArg},
      {"keys", ArgType::String, Required::Yes, "The key combination, for example ctrl+s."},
      {"window", ArgType::Integer, Required::No, windowArg}},
     pressed},
    {"scroll",
     "Scroll",
     "Scrolls at x and y (pixels of the latest screenshot of this task) in a granted application, by dx "
     "and dy pixels: a positive dy moves the view down, a positive dx to the right.",
     "scroll",
     InTurn::Yes,
     {{"app", ArgType::String, Required::Yes, appArg},
      {"x", ArgType::Number, Required::Yes, "Pixels from the left edge of the latest screenshot."},
      {"y", ArgType::Number, Required::Yes, "Pixels from the top edge of the latest screenshot."},
      {"dx", ArgType::Integer, Required::No, "Pixels to scroll to the right (negative: left)."},
      {"dy", ArgType::Integer, Required::No, "Pixels to scroll down (negative: up)."},
      {"window", ArgType::Integer, Required::No, windowArg}},
     scrolled},
    {"end_task",
     "End the task",
     "Ends the current task: its grants, screenshot coordinates and element references are forgotten, and "
     "a stop by the person no longer applies. The next call starts a new task.",
     "endTurn",
     InTurn::Yes,
     {},
     ended},
    {"permission_status",
     "Permission status",
     "Whether the helper may read other applications (accessibility) and record the screen "
     "(screenRecording).",
     "permissions",
     InTurn::No,
     {},
     asJson},
};

const char* typeName(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "string";
    case ArgType::Number:
      return "number";
    case ArgType::Integer:
      return "integer";
  }
  return "string";
}

bool fits(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::String:
      return value.is_string();
    case ArgType::Number:
      return value.is_number();
    case ArgType::Integer:
      return value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>()) &&
                                           std::trunc(value.get<double>()) == value.get<double>());
  }
  return false;
}

}  // namespace

const std::vector<Tool>& tools() { return table; }

const Tool* findTool(const std::string& name) {
  auto it = std::find_if(table.begin(), table.end(), [&](const Tool& t) { return name == t.name; });
  return it == table.end() ? nullptr : &*it;
}

Json toolList() {
  Json list = Json::array();
  for (const Tool& tool : table) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Arg& arg : tool.args) {
      Json p{{"type", typeName(arg.type)}, {"description", arg.description}};
      if (!arg.choices.empty()) p["enum"] = arg.choices;
      properties[arg.name] = std::move(p);
      if (arg.required == Required::Yes) required.push_back(arg.name);
    }
    Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty()) schema["required"] = std::move(required);
    bool looks = tool.inTurn == InTurn::No || std::string(tool.op) == "screenshot" || std::string(tool.op) == "uiTree";
    list.push_back(Json{{"name", tool.name},
                        {"title", tool.title},
                        {"description", tool.description},
                        {"inputSchema", std::move(schema)},
                        {"annotations", {{"readOnlyHint", looks}, {"openWorldHint", false}}}});
  }
  return list;
}

std::optional<std::string> checkArguments(const Tool& tool, const Json& arguments) {
  for (const Arg& arg : tool.args) {
    auto it = arguments.find(arg.name);
    if (it == arguments.end()) {
      if (arg.required == Required::Yes) return std::string(arg.name) + " is required";
      continue;
    }
    if (!fits(arg.type, *it))
      return std::string(arg.name) + " must be " + (arg.type == ArgType::Integer ? "an " : "a ") + typeName(arg.type);
    if (!arg.choices.empty() && std::find(arg.choices.begin(), arg.choices.end(), *it) == arg.choices.end()) {
      std::string list;
      for (const Json& c : arg.choices) list += (list.empty() ? "" : ", ") + c.dump();
      return std::string(arg.name) + " must be one of " + list;
    }
  }
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    bool known = std::any_of(tool.args.begin(), tool.args.end(), [&](const Arg& a) { return it.key() == a.name; });
    if (!known) return "unknown argument " + it.key();
  }
  return std::nullopt;
}

Json helperRequest(const Tool& tool, const Json& arguments, const std::string& turn) {
  Json request{{"op", tool.op}};
  if (tool.inTurn == InTurn::Yes) request["turn"] = turn;
  for (const Arg& arg : tool.args)
    if (auto it = arguments.find(arg.name); it != arguments.end()) request[arg.name] = *it;
  // An agent acts on what it reads: which control is disabled, focused or
  // checked, and what a field holds.
  if (std::string(tool.op) == "uiTree") request["details"] = true;
  return request;
}

}  // namespace vellora::mcp
