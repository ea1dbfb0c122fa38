// A simulated desktop laid out for screenshots: each window is entered once
// and shows up both in the window server's list and in the capture
// service's content, so the two agree the way they do on a real desktop.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apps/Apps.h"
#include "capture/Base64.h"
#include "capture/Capture.h"
#include "capture/Jpeg.h"
#include "platform/sim/SimDesktop.h"

namespace vellora::testing {

struct SceneWindow {
  std::uint32_t id;
  pid_t pid;
  Rect frame;
  std::uint32_t colour = 0xFF808080;
  std::int64_t layer = 0;
  double alpha = 1.0;
  bool onScreen = true;
};

class CaptureScene : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  Capture capture{platform};

  // Windows front to back; applications as pid and identifier.
  void lay(const std::vector<sim::SimDisplay>& displays, const std::vector<ShareableApplication>& apps,
           const std::vector<SceneWindow>& windows) {
    desktop.capture.setDisplays(displays);
    desktop.capture.setApplications(apps);
    std::vector<RunningApp> running;
    for (const auto& a : apps) {
      RunningApp r;
      r.pid = a.pid;
      r.bundleIdentifier = a.bundleIdentifier;
      r.localizedName = a.bundleIdentifier;
      running.push_back(r);
    }
    desktop.workspace.setRunning(running);
    std::vector<sim::SimCaptureWindow> shown;
    nlohmann::json described = nlohmann::json::array();
    for (const auto& w : windows) {
      sim::SimCaptureWindow s;
      s.id = w.id;
      s.owner = w.pid;
      s.frame = w.frame;
      s.layer = w.layer;
      s.onScreen = w.onScreen;
      s.colour = w.colour;
      shown.push_back(s);
      if (!w.onScreen) continue;
      described.push_back(
          {{"kCGWindowNumber", w.id},
           {"kCGWindowOwnerPID", w.pid},
           {"kCGWindowLayer", w.layer},
           {"kCGWindowAlpha", w.alpha},
           {"kCGWindowBounds",
            {{"X", w.frame.x}, {"Y", w.frame.y}, {"Width", w.frame.width}, {"Height", w.frame.height}}}});
    }
    desktop.capture.setWindows(shown);
    desktop.windows.setDescriptions(described);
  }

  static Picture decoded(const Json& result) {
    auto bytes = base64::decode(result.at("image").get<std::string>());
    EXPECT_TRUE(bytes);
    auto picture = bytes ? jpeg::decode(*bytes) : std::nullopt;
    EXPECT_TRUE(picture);
    return picture.value_or(Picture{});
  }

  // Whether a decoded pixel is the colour within JPEG's error on flat areas.
  static ::testing::AssertionResult near(const Picture& picture, int x, int y, std::uint32_t rgb) {
    const std::uint8_t* p = picture.pixel(x, y);
    int want[3] = {int(rgb & 0xFF), int(rgb >> 8 & 0xFF), int(rgb >> 16 & 0xFF)};
    for (int c = 0; c < 3; ++c)
      if (std::abs(p[c] - want[c]) > 12)
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is B" << int(p[0]) << " G"
                                             << int(p[1]) << " R" << int(p[2]) << ", want " << std::hex << rgb;
    return ::testing::AssertionSuccess();
  }

  static std::string host() { return Apps::hostBundleIdentifier(); }
};

}  // namespace vellora::testing
