#include "overlay/Overlay.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/sim/SimDesktop.h"

namespace vellora {
namespace {

struct Win {
  std::uint32_t id;
  pid_t pid;
  Rect bounds;
  std::int64_t layer = 0;
  double alpha = 1;
};

nlohmann::json describe(const std::vector<Win>& windows) {
  auto list = nlohmann::json::array();
  for (const Win& w : windows) {
    list.push_back({{"kCGWindowNumber", w.id},
                    {"kCGWindowOwnerPID", w.pid},
                    {"kCGWindowBounds",
                     {{"X", w.bounds.x}, {"Y", w.bounds.y}, {"Width", w.bounds.width}, {"Height", w.bounds.height}}},
                    {"kCGWindowLayer", w.layer},
                    {"kCGWindowName", ""},
                    {"kCGWindowAlpha", w.alpha}});
  }
  return list;
}

constexpr pid_t appPid = 4242;
const ResolvedApp calculator{"org.gnome.Calculator", "Calculator", appPid};

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    // One 1440 x 900 display with a 25-point bar at the top (screen
    // coordinates: the visible frame stops 25 points below the top).
    desktop.screens.setScreens({{{0, 0, 1440, 900}, {0, 0, 1440, 875}}});
    platform = std::make_unique<Platform>(desktop.platform());
    overlay = Overlay::create(*platform, [this](std::uint32_t window, std::function<void(std::optional<double>)> done) {
      cornerRequests.push_back(window);
      pendingCorners.push_back(std::move(done));
    });
  }

  void setWindows(const std::vector<Win>& windows) { desktop.windows.setDescriptions(describe(windows)); }

  void show(std::optional<std::uint32_t> window = std::nullopt, std::function<bool()> onIdle = nullptr) {
    overlay->show(
        calculator, window, [this] { ++stops; }, std::move(onIdle));
  }

  sim::SimPanel& glowPanel() { return static_cast<sim::SimPanel&>(*overlay->glowPanel()); }
  sim::SimPanel& pillPanel() { return static_cast<sim::SimPanel&>(*overlay->pillPanel()); }
  bool onScreen() { return glowPanel().isOnScreen() && pillPanel().isOnScreen(); }

  sim::SimDesktop desktop;
  std::unique_ptr<Platform> platform;
  std::shared_ptr<Overlay> overlay;
  std::vector<std::uint32_t> cornerRequests;
  std::vector<std::function<void(std::optional<double>)>> pendingCorners;
  int stops = 0;
};

TEST(OverlayGeometry, PillFrameFollowsEveryPlacementRule) {
  static const struct {
    const char* what;
    Size pill;
    Rect window;
    Rect screen;
    Rect expected;
  } cases[] = {
      {"inside, near the lower edge", {300, 44}, {100, 100, 1000, 600}, {0, 25, 1440, 875}, {450, 638, 300, 44}},
      {"short window: below with a gap", {300, 44}, {100, 100, 800, 120}, {0, 25, 1440, 875}, {350, 228, 300, 44}},
      {"short window at the bottom: above", {300, 44}, {100, 780, 800, 100}, {0, 25, 1440, 875}, {350, 728, 300, 44}},
      {"window past the left edge", {300, 44}, {-1500, 100, 2000, 600}, {0, 25, 1440, 875}, {4, 638, 300, 44}},
      {"window past the right edge", {300, 44}, {1000, 100, 2000, 600}, {0, 25, 1440, 875}, {1136, 638, 300, 44}},
      {"window lower than the screen", {300, 44}, {100, 500, 1000, 900}, {0, 25, 1440, 875}, {450, 834, 300, 44}},
      {"area smaller than the pill: the second clamp wins",
       {300, 44},
       {0, 0, 100, 100},
       {0, 0, 200, 40},
       {-104, -8, 300, 44}},
      {"halves round away from zero", {301, 44}, {-100, 100, 200, 600}, {-1000, 0, 3000, 1000}, {-151, 638, 301, 44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Overlay::pillFrame(c.pill, c.window, c.screen), c.expected);
  }
}

TEST(OverlayGeometry, FlippedConvertsBothWays) {
  Rect r{100, 100, 1000, 600};
  EXPECT_EQ(Overlay::flipped(r, 900), (Rect{100, 200, 1000, 600}));
  EXPECT_EQ(Overlay::flipped(Overlay::flipped(r, 900), 900), r);
  EXPECT_EQ(Overlay::flipped(r, 0), (Rect{100, -700, 1000, 600}));
}

TEST_F(OverlayTest, CoversTheWindowAndPutsThePillInsideIt) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  show();
  ASSERT_TRUE(overlay->isShown());
  EXPECT_EQ(glowPanel().frame(), (Rect{100, 200, 1000, 600}));
  auto pill = overlay->currentPillFrame();
  ASSERT_TRUE(pill);
  // "Vellora is using Calculator": 27 characters of 8 points = 216, plus 91.
  EXPECT_EQ(pill->width, 307);
  EXPECT_EQ(*pill, Overlay::pillFrame({307, 44}, {100, 100, 1000, 600}, {0, 25, 1440, 875}));
  EXPECT_EQ(pillPanel().frame(), Overlay::flipped({pill->x - 24, pill->y - 24, 307 + 48, 92}, 900));
  EXPECT_EQ(overlay->target(), (Overlay::Target{appPid, 7, false}));
  EXPECT_EQ(overlay->pill()->labelText(), "Vellora is using Calculator");
}

TEST_F(OverlayTest, PillSitsOnTheDisplayHoldingMoreOfTheWindowAndTheFirstOnTies) {
  // Two 1000 x 800 displays side by side, no bars.
  desktop.screens.setScreens({{{0, 0, 1000, 800}, {0, 0, 1000, 800}}, {{1000, 0, 1000, 800}, {1000, 0, 1000, 800}}});
  static const struct {
    const char* what;
    Rect window;
    double pillX;
  } cases[] = {
      {"more on the second", {600, 100, 1000, 600}, 1004},
      {"equal parts: the first", {500, 100, 1000, 600}, 1000 - 4 - 307},
      {"more on the first", {400, 100, 1000, 600}, 1000 - 4 - 307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setWindows({{7, appPid, c.window}});
    show();
    ASSERT_TRUE(overlay->currentPillFrame());
    EXPECT_EQ(overlay->currentPillFrame()->x, c.pillX);
  }
}

TEST_F(OverlayTest, StacksPillOverGlowOverWindowOnlyWhenTheyAreNotAlready) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  show();
  ASSERT_EQ(glowPanel().stackedAbove(), std::vector<std::uint32_t>{7});
  ASSERT_EQ(pillPanel().stackedAbove(), std::vector<std::uint32_t>{glowPanel().number()});

  // The window list now shows pill, glow, window: nothing to do.
  setWindows({{9, 1, {0, 0, 500, 500}},
              {pillPanel().number(), 1, {0, 0, 400, 92}, 3},
              {glowPanel().number(), 1, {100, 100, 1000, 600}, 3},
              {7, appPid, {100, 100, 1000, 600}}});
  desktop.loop.advance(0.5);
  EXPECT_EQ(glowPanel().stackedAbove().size(), 1u);

  // Another window came between them: restack.
  setWindows({{pillPanel().number(), 1, {0, 0, 400, 92}, 3},
              {9, 1, {0, 0, 500, 500}},
              {glowPanel().number(), 1, {100, 100, 1000, 600}, 3},
              {7, appPid, {100, 100, 1000, 600}}});
  desktop.loop.advance(0.06);
  EXPECT_EQ(glowPanel().stackedAbove().size(), 2u);
  EXPECT_EQ(pillPanel().stackedAbove().back(), glowPanel().number());
}

TEST_F(OverlayTest, NamedWindowThatClosesHidesUntilItReturns) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}, {8, appPid, {200, 200, 800, 500}}});
  show(7);
  ASSERT_TRUE(overlay->isShown());
  setWindows({{8, appPid, {200, 200, 800, 500}}});
  desktop.loop.advance(0.06);
  EXPECT_FALSE(overlay->isShown());
  EXPECT_FALSE(overlay->currentPillFrame());
  desktop.loop.advance(0.2);
  EXPECT_FALSE(onScreen());
  EXPECT_TRUE(overlay->isFollowing());
  EXPECT_EQ(overlay->target()->window, 7u);

  setWindows({{7, appPid, {300, 100, 1000, 600}}});
  desktop.loop.advance(0.06);
  EXPECT_TRUE(overlay->isShown());
  EXPECT_TRUE(onScreen());
  EXPECT_EQ(glowPanel().frame().x, 300);
}

TEST_F(OverlayTest, UnnamedTargetMovesToTheAppsNextNormalWindowAndNeverATinyOne) {
  setWindows({{5, 99, {0, 0, 1440, 900}},
              {6, appPid, {10, 10, 40, 300}},            // a 40-point palette
              {7, appPid, {100, 100, 1000, 600}, 0, 0},  // invisible
              {8, appPid, {100, 100, 1000, 600}, 8},     // not normal
              {9, appPid, {120, 120, 900, 500}},
              {10, appPid, {140, 140, 700, 400}}});
  show();
  EXPECT_EQ(overlay->target()->window, 9u);

  // It stays on that window while it is there, even behind another one.
  setWindows({{10, appPid, {140, 140, 700, 400}}, {9, appPid, {120, 120, 900, 500}}});
  desktop.loop.advance(0.06);
  EXPECT_EQ(overlay->target()->window, 9u);

  setWindows({{6, appPid, {10, 10, 300, 40}}, {10, appPid, {140, 140, 700, 400}}});
  desktop.loop.advance(0.06);
  EXPECT_EQ(overlay->target()->window, 10u);
  EXPECT_TRUE(overlay->isShown());

  setWindows({{6, appPid, {10, 10, 48, 300}}});
  desktop.loop.advance(0.06);
  EXPECT_FALSE(overlay->isShown());

  setWindows({});
  desktop.loop.advance(0.06);
  EXPECT_FALSE(overlay->isShown());
}

TEST_F(OverlayTest, MeasuresCornersAtOnceForANewWindowAndOnceAfterAResizeSettles) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  show();
  ASSERT_EQ(cornerRequests, std::vector<std::uint32_t>{7});
  pendingCorners.back()(12.0);
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay->glow().corner(), 12);

  // A drag: the size changes on every tick, then stays.
  for (int i = 1; i <= 10; ++i) {
    setWindows({{7, appPid, {100, 100, 1000.0 + i * 5, 600}}});
    desktop.loop.advance(0.06);
  }
  EXPECT_EQ(cornerRequests.size(), 1u);
  desktop.loop.advance(0.25);
  EXPECT_EQ(cornerRequests.size(), 1u);
  desktop.loop.advance(0.12);
  EXPECT_EQ(cornerRequests.size(), 2u);
  desktop.loop.advance(2);
  EXPECT_EQ(cornerRequests.size(), 2u);

  // An answer for a shape that has gone since is dropped; none keeps the
  // corner.
  setWindows({{7, appPid, {100, 100, 900, 600}}});
  desktop.loop.advance(0.06);
  pendingCorners[1](30.0);
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay->glow().corner(), 12);

  // Another window is measured at once.
  setWindows({{8, appPid, {100, 100, 900, 600}}});
  desktop.loop.advance(0.06);
  ASSERT_EQ(cornerRequests.size(), 3u);
  EXPECT_EQ(cornerRequests.back(), 8u);
  pendingCorners.back()(std::nullopt);
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay->glow().corner(), 12);
}

TEST_F(OverlayTest, IdleOverlayAsksOnIdleAfterThirtySeconds) {
  static const struct {
    const char* what;
    std::optional<bool> answer;  // none: no onIdle at all
    bool hides;
  } cases[] = {{"busy", false, false}, {"idle", true, true}, {"nobody to ask", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setWindows({{7, appPid, {100, 100, 1000, 600}}});
    int asked = 0;
    std::function<bool()> onIdle;
    if (c.answer) onIdle = [&asked, a = *c.answer] { return ++asked, a; };
    show(std::nullopt, onIdle);
    desktop.loop.advance(29.9);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(overlay->isShown());
    desktop.loop.advance(0.2);
    EXPECT_EQ(overlay->isShown(), !c.hides);
    EXPECT_EQ(overlay->isFollowing(), !c.hides);
    if (c.answer) {
      EXPECT_GE(asked, 1);
    }
    if (!c.hides) {
      int before = asked;
      desktop.loop.advance(0.06);
      EXPECT_EQ(asked, before + 1);
    }
    overlay->hide();
    desktop.loop.advance(1);
  }
}

TEST_F(OverlayTest, MotionRunsForTenSecondsAfterTheLastShowUnlessReduced) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  show();
  EXPECT_TRUE(overlay->glow().isMoving());
  EXPECT_TRUE(overlay->pill()->isSweeping());
  desktop.loop.advance(9.9);
  EXPECT_TRUE(overlay->glow().isMoving());
  desktop.loop.advance(0.2);
  EXPECT_FALSE(overlay->glow().isMoving());
  EXPECT_FALSE(overlay->pill()->isSweeping());
  EXPECT_TRUE(overlay->isShown());
  show();
  EXPECT_TRUE(overlay->glow().isMoving());

  desktop.screens.reduceMotion_ = true;
  show();
  EXPECT_FALSE(overlay->glow().isMoving());
  EXPECT_FALSE(overlay->pill()->isSweeping());
}

TEST_F(OverlayTest, FadesOutAndTakesThePanelsOffOnlyWhenStillHidden) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  show();
  EXPECT_TRUE(onScreen());
  EXPECT_EQ(glowPanel().alpha(), 1);
  ASSERT_EQ(glowPanel().alphaAnimations().back().seconds, 0.2);

  overlay->hide();
  EXPECT_FALSE(overlay->currentPillFrame());
  EXPECT_EQ(glowPanel().alpha(), 0);
  desktop.loop.advance(0.1);
  show();
  desktop.loop.advance(0.15);  // the first fade has ended by now
  EXPECT_TRUE(onScreen());
  EXPECT_TRUE(overlay->glow().isMoving());

  desktop.loop.advance(1);
  overlay->hide();
  desktop.loop.advance(0.19);
  EXPECT_TRUE(onScreen());
  desktop.loop.advance(0.02);
  EXPECT_FALSE(onScreen());
  EXPECT_FALSE(overlay->glow().isMoving());
  EXPECT_FALSE(overlay->pill()->isSweeping());
  EXPECT_FALSE(overlay->isFollowing());
  // No timer is left behind.
  EXPECT_EQ(desktop.loop.pending(), 0u);
}

TEST_F(OverlayTest, FadeInThatEndsAfterAHideTakesThePanelsOff) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  show();
  desktop.loop.advance(0.15);
  overlay->hide();
  EXPECT_TRUE(onScreen());
  desktop.loop.advance(0.06);  // the fade-in's end finds the overlay hidden
  EXPECT_FALSE(onScreen());
}

TEST_F(OverlayTest, ClickThroughThePillLastsHalfASecond) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  EXPECT_FALSE(overlay->letClickThrough({10, 10}));  // hidden: nothing happens
  show();
  Rect pill = *overlay->currentPillFrame();
  EXPECT_FALSE(overlay->letClickThrough({pill.maxX(), pill.y}));  // right edge excluded
  EXPECT_FALSE(pillPanel().ignoresMouse());
  EXPECT_TRUE(overlay->letClickThrough({pill.x, pill.y}));  // left and top edges included
  EXPECT_TRUE(pillPanel().ignoresMouse());
  desktop.loop.advance(0.49);
  EXPECT_TRUE(pillPanel().ignoresMouse());
  desktop.loop.advance(0.02);
  EXPECT_FALSE(pillPanel().ignoresMouse());
  EXPECT_TRUE(glowPanel().ignoresMouse());
}

// What the request thread reads before it hops to the main thread: the
// pill's rectangle, with the same edges as letting a click through.
TEST_F(OverlayTest, MayCoverAnswersFromThePillFrameAlone) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  EXPECT_FALSE(overlay->mayCover({10, 10}));  // hidden: no pill
  show();
  Rect pill = *overlay->currentPillFrame();
  EXPECT_TRUE(overlay->mayCover({pill.x, pill.y}));
  EXPECT_FALSE(overlay->mayCover({pill.maxX(), pill.y}));
  EXPECT_FALSE(overlay->mayCover({pill.x, pill.maxY()}));
  EXPECT_FALSE(overlay->mayCover({pill.x - 1, pill.midY()}));
  EXPECT_FALSE(pillPanel().ignoresMouse());  // asking changes nothing
  overlay->hide();
  desktop.loop.advance(0.3);
  EXPECT_FALSE(overlay->mayCover({pill.x, pill.y}));
}

TEST_F(OverlayTest, StopInThePillRunsTheLatestOnStop) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  show();
  int later = 0;
  overlay->show(
      calculator, std::nullopt, [&later] { ++later; }, nullptr);
  pillPanel().control("stop", ControlEvent::mouseDown);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(later, 1);
}

TEST_F(OverlayTest, SetsTheAppOnlyWhenTheProcessChanges) {
  RunningApp calc, editor;
  calc.localizedName = "Calculator", calc.pid = appPid, calc.iconPath = "calc";
  editor.localizedName = "Editor", editor.pid = 77, editor.iconPath = "missing";
  desktop.workspace.setRunning({calc, editor});
  desktop.ui.icons = {"calc"};
  setWindows({{7, appPid, {100, 100, 1000, 600}}, {8, 77, {100, 100, 1000, 600}}});
  show();
  EXPECT_TRUE(overlay->pill()->icon());
  overlay->show({"x", "Renamed", appPid}, std::nullopt, nullptr, nullptr);
  EXPECT_EQ(overlay->pill()->labelText(), "Vellora is using Calculator");
  overlay->show({"org.gnome.gedit", "Editor", 77}, std::nullopt, nullptr, nullptr);
  EXPECT_EQ(overlay->pill()->labelText(), "Vellora is using Editor");
  EXPECT_FALSE(overlay->pill()->icon());
}

TEST_F(OverlayTest, GoesQuietWhenTheOverlayIsDestroyed) {
  setWindows({{7, appPid, {100, 100, 1000, 600}}});
  show();
  overlay.reset();
  desktop.loop.advance(1);
  EXPECT_TRUE(desktop.ui.panels().empty());
}

}  // namespace
}  // namespace vellora
