// The environment an application starts in when the helper launches it: the
// helper's own, with accessibility switched on for every toolkit that reads a
// switch from the environment, and without the startup-notification and
// launch variables that belong to whoever started the helper. What the
// person set stays as they set it. And its command line, with the switch
// browsers built on Chromium read instead. Header-only pure functions, any
// thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::x11 {

// The switches, each added only when the person's environment lacks it.
struct AccessibilitySwitch {
  const char* name;
  const char* value;
};
inline constexpr AccessibilitySwitch accessibilitySwitches[] = {
    // Qt 5 and 6 join the bus whatever the screen-reader setting says.
    {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
    // Qt 4.
    {"QT_ACCESSIBILITY", "1"},
    // Firefox and GTK 2 applications.
    {"GNOME_ACCESSIBILITY", "1"},
    // Electron applications build their tree from the start (Chromium
    // itself reads its command line instead: launchArguments).
    {"ACCESSIBILITY_ENABLED", "1"},
};

// `base`: "NAME=value" items, as environ holds them. `entryPath`: the
// desktop entry the program is started from. The last item is
// GIO_LAUNCHED_DESKTOP_FILE_PID with room for the program to write its own
// pid into.
inline std::vector<std::string> launchEnvironment(const std::vector<std::string_view>& base,
                                                  const std::string& entryPath) {
  auto named = [](std::string_view item, std::string_view name) {
    return item.size() > name.size() && item.compare(0, name.size(), name) == 0 && item[name.size()] == '=';
  };
  std::vector<std::string> env;
  std::vector<bool> present(std::size(accessibilitySwitches), false);
  for (std::string_view item : base) {
    // No startup notification: nobody here would end it. The launch
    // variables are set anew for this entry.
    if (named(item, "DESKTOP_STARTUP_ID") || named(item, "GIO_LAUNCHED_DESKTOP_FILE") ||
        named(item, "GIO_LAUNCHED_DESKTOP_FILE_PID"))
      continue;
    for (std::size_t i = 0; i < std::size(accessibilitySwitches); ++i)
      if (named(item, accessibilitySwitches[i].name)) present[i] = true;
    env.emplace_back(item);
  }
  for (std::size_t i = 0; i < std::size(accessibilitySwitches); ++i)
    if (!present[i]) env.push_back(std::string(accessibilitySwitches[i].name) + "=" + accessibilitySwitches[i].value);
  env.push_back("GIO_LAUNCHED_DESKTOP_FILE=" + entryPath);
  env.push_back("GIO_LAUNCHED_DESKTOP_FILE_PID=" + std::string(20, ' '));
  return env;
}

// A browser built on Chromium shows the accessibility bus only its windows'
// frames, with nothing in them, toolbar and page alike, unless its command
// line asks for its tree; the environment switch above is not enough.
inline constexpr const char* chromiumAccessibilityArgument = "--force-renderer-accessibility";
inline constexpr std::string_view chromiumPrograms[] = {
    "chromium",           "chromium-browser",       "google-chrome",       "google-chrome-stable",
    "google-chrome-beta", "google-chrome-unstable", "brave-browser",       "brave-browser-stable",
    "microsoft-edge",     "microsoft-edge-stable",  "microsoft-edge-beta", "vivaldi",
    "vivaldi-stable",
};

// `args`: the entry's command line, its program first; `program`: where
// that program was found. A Chromium browser, named so by either, gets the
// switch right after its program, unless the line has it already.
inline std::vector<std::string> launchArguments(std::vector<std::string> args, std::string_view program) {
  auto named = [](std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return std::find(std::begin(chromiumPrograms), std::end(chromiumPrograms), base) != std::end(chromiumPrograms);
  };
  if (args.empty() || !(named(args.front()) || named(program))) return args;
  if (std::find(args.begin() + 1, args.end(), chromiumAccessibilityArgument) == args.end())
    args.insert(args.begin() + 1, chromiumAccessibilityArgument);
  return args;
}

}  // namespace vellora::x11
