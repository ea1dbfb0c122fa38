// What the desktop tests that drive the real helper's overlay share: the
// helper's fixture, the wait for an application the helper lists with a window, and the helper's Stop button
// found on the screen through AT-SPI (press_stop.py) and clicked as a person
// would. Needs VELLORA_OVERLAY_DESKTOP_DIR.
#pragma once

#include <sys/types.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/desktop/DesktopHarness.h"
#include "tests/desktop/HelperFixture.h"

namespace vellora::desktop {

// Asks listApps (through `listApps`, the test's own peer) until `appId` has
// a window; that window, or null when it has none by the deadline. The
// application has just been started: on a loaded machine the widget
// factory takes well over the usual few seconds to map its window.
inline nlohmann::json listedWindow(const std::function<nlohmann::json()>& listApps, const std::string& appId,
                                   Deadline deadline = harness::within(std::chrono::seconds(30))) {
  nlohmann::json window;
  harness::eventually(
      [&] {
        nlohmann::json apps = listApps();
        for (const nlohmann::json& a : apps["result"]["apps"])
          if (a.value("appId", "") == appId && !a.value("windows", nlohmann::json::array()).empty()) {
            window = a["windows"][0];
            return true;
          }
        return false;
      },
      deadline);
  return window;
}

// The screen point of the helper's Stop button ("x y"), once it shows;
// empty when it does not by the deadline.
inline std::string stopButtonAt(pid_t helper, Deadline deadline = soon()) {
  std::string where;
  harness::eventually(
      [&] {
        where = run(std::string(VELLORA_OVERLAY_DESKTOP_DIR) + "/press_stop.py " + std::to_string(helper) + " where");
        return !where.empty();
      },
      deadline);
  return where;
}

// Clicks the helper's Stop button with the pointer; false when it does not
// show.
inline bool clickStopButton(pid_t helper) {
  std::string where = stopButtonAt(helper);
  if (where.empty()) return false;
  std::istringstream xy(where);
  int x = 0, y = 0;
  xy >> x >> y;
  run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  return true;
}

}  // namespace vellora::desktop
