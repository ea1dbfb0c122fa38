// Finding the settings window, the covering test on the strip above the bar,
// and where the bar goes.
#include <gtest/gtest.h>

#include <algorithm>

#include "permissions/SettingsWindow.h"
#include "tests/unit/permissions/Scene.h"

namespace vellora {
namespace {

using test::app;
using test::settingsPid;
using test::window;

const std::vector<Screen> primary{{{0, 0, 1512, 982}, {0, 0, 1512, 950}}};
constexpr pid_t own = 99999;
constexpr pid_t other = 10;

// The strip of a window at (100, 50, 900, 700): x 519 to 979, full height.
constexpr Rect settings{100, 50, 900, 700};
constexpr double stripX = 1000 - 21 - 460;

TEST(SettingsWindowTest, LargestCandidateWinsAndTheFrontOneOnTies) {
  static const struct {
    const char* name;
    std::vector<WindowInfo> windows;
    std::optional<double> chosenWidth;
  } cases[] = {
      {"bigger area behind", {window(1, settingsPid, {0, 0, 800, 600}), window(2, settingsPid, {0, 0, 700, 700})}, 700},
      {"equal areas", {window(1, settingsPid, {0, 0, 600, 400}), window(2, settingsPid, {0, 0, 400, 600})}, 600},
      {"exactly 300 wide", {window(1, settingsPid, {0, 0, 300, 600})}, std::nullopt},
      {"301 wide", {window(1, settingsPid, {0, 0, 301, 600})}, 301},
      {"exactly 200 high", {window(1, settingsPid, {0, 0, 600, 200})}, std::nullopt},
      {"not a normal window",
       {window(1, settingsPid, {0, 0, 900, 900}, "", 3), window(2, settingsPid, {0, 0, 500, 500})},
       500},
      {"transparent", {window(1, settingsPid, {0, 0, 900, 900}, "", 0, 0.0)}, std::nullopt},
      {"another process", {window(1, other, {0, 0, 900, 900})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SettingsWindow::current({settingsPid}, own, c.windows, primary);
    ASSERT_EQ(s.has_value(), c.chosenWidth.has_value());
    if (s) {
      EXPECT_EQ(s->frame.width, *c.chosenWidth);
    }
  }
}

TEST(SettingsWindowTest, CoveredOnlyByOneForeignWindowOverMoreThanHalfTheStrip) {
  const double half = 460.0 / 2;
  static const struct {
    const char* name;
    std::vector<WindowInfo> inFront;
    bool covered;
  } cases[] = {
      {"exactly half", {window(1, other, {stripX, 50, half, 700})}, false},
      {"one point more", {window(1, other, {stripX, 50, half + 1, 700})}, true},
      {"two windows of less than half each",
       {window(1, other, {stripX, 50, 200, 700}), window(2, other + 1, {stripX + 200, 50, 200, 700})},
       false},
      {"own panel", {window(1, own, {stripX, 50, 460, 700})}, false},
      {"another settings window", {window(1, settingsPid, {stripX, 50, 460, 100})}, false},
      {"a menu above", {window(1, other, {stripX, 50, 460, 700}, "", 101)}, false},
      {"beside the strip", {window(1, other, {0, 0, stripX, 1000})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto windows = c.inFront;
    windows.push_back(window(9, settingsPid, settings));
    auto s = SettingsWindow::current({settingsPid}, own, windows, primary);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->isCovered, c.covered);
  }
}

TEST(SettingsWindowTest, WindowsBehindTheSettingsWindowNeverCoverIt) {
  auto s = SettingsWindow::current({settingsPid}, own,
                                   {window(9, settingsPid, settings), window(1, other, {0, 0, 1512, 982})}, primary);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->isCovered);
}

TEST(SettingsWindowTest, FrameFlipsIntoScreenCoordinatesAndTheBarSitsUnderIt) {
  const std::vector<Screen> tall{{{0, 0, 1512, 1117}, {0, 0, 1512, 1080}}};
  auto s = SettingsWindow::current({settingsPid}, own, {window(9, settingsPid, settings)}, tall);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frame, (Rect{100, 367, 900, 700}));
  EXPECT_EQ(SettingsWindow::barFrame(tall, 64, s->frame), (Rect{507, 293, 484, 64}));
}

TEST(SettingsWindowTest, BarStaysInsideTheScreenShowingMostOfTheWindow) {
  const std::vector<Screen> twoScreens{{{0, 0, 1512, 982}, {}}, {{1512, 0, 1000, 800}, {}}};
  static const struct {
    const char* name;
    std::vector<Screen> screens;
    Rect under;
    double height;
    Rect bar;
  } cases[] = {
      {"right edge past the screen", primary, {700, 300, 900, 500}, 64, {1512 - 6 - 484, 226, 484, 64}},
      {"left of the screen", primary, {-400, 300, 600, 500}, 64, {6, 226, 484, 64}},
      {"at the very bottom", primary, {100, 0, 900, 500}, 64, {507, 6, 484, 64}},
      {"no upper limit", primary, {100, 2000, 900, 500}, 64, {507, 1926, 484, 64}},
      {"narrower than the bar", {{{0, 0, 400, 982}, {}}}, {0, 300, 350, 400}, 64, {400 - 6 - 484, 226, 484, 64}},
      {"mostly on the second screen", twoScreens, {1400, 300, 800, 400}, 64, {1707, 226, 484, 64}},
      {"no screen overlaps: the first wins", twoScreens, {5000, 300, 800, 400}, 64, {1512 - 6 - 484, 226, 484, 64}},
      {"no screen at all", {}, {100, 300, 900, 400}, 64, {507, 306, 484, 64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SettingsWindow::barFrame(c.screens, c.height, c.under), c.bar);
  }
}

TEST(SettingsWindowTest, RecognisesTheSettingsApplicationOfEachDesktop) {
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  test::setWindows(desktop, {window(9, settingsPid, settings)});
  EXPECT_FALSE(SettingsWindow::current(platform)) << "nothing runs under a settings identifier";
  for (const char* id : {test::settingsIdentifier, "org.gnome.Settings", "gnome-control-center",
                         "xfce-settings-manager", "systemsettings"}) {
    SCOPED_TRACE(id);
    desktop.workspace.setRunning({app(other, "org.example.Notes"), app(settingsPid, id)});
    auto s = SettingsWindow::current(platform);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frame, (Rect{100, 982 - 750, 900, 700}));
  }
  desktop.screens.setScreens({});
  EXPECT_FALSE(SettingsWindow::current(platform)) << "no screen";
}

}  // namespace
}  // namespace vellora
