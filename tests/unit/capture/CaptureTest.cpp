// Screenshots on the simulated desktop: which display, which windows, which
// area, at which size, and the transform every screenshot leaves behind.
#include <gtest/gtest.h>

#include <functional>

#include "capture/Wait.h"
#include "tests/unit/capture/CaptureScene.h"
#include "wire/HelperError.h"

namespace vellora {
namespace {

using testing::CaptureScene;
using testing::SceneWindow;

constexpr pid_t person = 501;
constexpr pid_t other = 502;
constexpr pid_t hostPid = 601;

::testing::AssertionResult failsWith(const std::function<void()>& body, const std::string& code,
                                     const std::string& message) {
  try {
    body();
  } catch (const HelperError& e) {
    if (e.code() == code && e.message() == message) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed with " << e.code() << " / " << e.message();
  }
  return ::testing::AssertionFailure() << "did not fail";
}

class CaptureTest : public CaptureScene {
 protected:
  ResolvedApp app(pid_t pid, const std::string& name = "Notes") { return {"com.example." + name, name, pid}; }
};

TEST_F(CaptureTest, DisplayPictureSizeFollowsTheLongerSideRule) {
  static const struct {
    Rect display;
    int width, height;
    double pixelsPerPoint;
  } cases[] = {
      {{0, 0, 1512, 982}, 1512, 982, 1.0},
      {{0, 0, 3024, 1964}, 1568, 1018, 1568.0 / 3024},
      // 3000 x (1568 / 3000) falls just below 1568 in double arithmetic.
      {{0, 0, 1000, 3000}, 522, 1567, 0.522},
      {{0, 0, 800, 600}, 800, 600, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.display.width << " x " << c.display.height);
    lay({{1, c.display}}, {{person, "com.example.notes"}}, {{10, person, {10, 10, 300, 200}}});
    Json r = capture.display("t");
    EXPECT_EQ(r["width"], c.width);
    EXPECT_EQ(r["height"], c.height);
    Picture p = decoded(r);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    auto config = desktop.capture.configurations().back();
    EXPECT_EQ(config.width, c.width);
    EXPECT_EQ(config.height, c.height);
    EXPECT_TRUE(config.showsCursor);
    EXPECT_FALSE(config.sourceRect);
    Point far = capture.screenPoint("t", c.width, c.height);
    EXPECT_DOUBLE_EQ(far.x, c.width / c.pixelsPerPoint);
    EXPECT_DOUBLE_EQ(far.y, c.height / c.pixelsPerPoint);
  }
}

TEST_F(CaptureTest, DisplayIsTheOneHoldingThePersonsFrontWindow) {
  const std::vector<sim::SimDisplay> two{{1, {0, 0, 1512, 982}}, {2, {1512, 0, 1920, 1080}}};
  static const struct {
    const char* what;
    std::vector<SceneWindow> windows;
    std::uint32_t mainDisplay;
    std::uint32_t chosen;
  } cases[] = {
      {"front window on the second display", {{10, person, {1600, 100, 400, 300}}}, 1, 2},
      {"own windows in front are passed over",
       {{20, hostPid, {100, 100, 200, 200}}, {21, 99999, {200, 100, 200, 200}}, {10, person, {1600, 100, 400, 300}}},
       1,
       2},
      {"a panel or an invisible window is no person's window",
       {{30, person, {100, 100, 50, 50}, 0xFF000000, 3},
        {31, person, {100, 100, 50, 50}, 0xFF000000, 0, 0.0},
        {10, other, {1600, 100, 400, 300}}},
       1,
       2},
      {"no window: the main display", {}, 2, 2},
      {"window centre on no display: the main display", {{10, person, {-900, 100, 400, 300}}}, 2, 2},
      {"main display not in the content: the first", {}, 7, 1},
      {"centre on the shared edge belongs to the right-hand display", {{10, person, {1312, 0, 400, 300}}}, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lay(two, {{person, "com.example.notes"}, {other, "com.example.mail"}, {hostPid, host()}}, c.windows);
    desktop.capture.setMainDisplay(c.mainDisplay);
    Json r = capture.display("t");
    EXPECT_EQ(desktop.capture.filters().back().displayID, c.chosen);
    Rect bounds = desktop.capture.displayBounds(c.chosen);
    EXPECT_EQ(capture.screenPoint("t", 0, 0), bounds.origin());
  }
}

TEST_F(CaptureTest, DisplayPictureLeavesOutOwnApplications) {
  const pid_t own = desktop.workspace.ownPid();
  lay({{1, {0, 0, 1000, 800}}},
      {{hostPid, host()},
       {602, host() + ".panel"},
       {own, "com.example.helper-without-own-id"},
       {person, "com.example.notes"},
       {603, host() + "x"},
       {604, ""}},
      {{20, hostPid, {0, 0, 400, 400}, 0xFFFF0000},
       {21, own, {500, 0, 400, 400}, 0xFF00FF00},
       {22, 602, {0, 500, 400, 200}, 0xFFFFFF00},
       {10, person, {0, 0, 1000, 800}, 0xFF0000FF}});
  Picture p = decoded(capture.display("t"));
  auto filter = desktop.capture.filters().back();
  EXPECT_EQ(filter.kind, ContentFilter::Kind::excludingApplications);
  EXPECT_EQ(filter.applications, (std::vector<pid_t>{hostPid, 602, own}));
  // The person's window shows where the host, its panel and the helper lie.
  for (Point at : {Point{200, 200}, Point{700, 200}, Point{200, 600}, Point{700, 700}})
    EXPECT_TRUE(near(p, at.x, at.y, 0x0000FF));
}

TEST_F(CaptureTest, AppPictureIsTheUnionOfItsWindowsAndNothingElse) {
  lay({{1, {0, 0, 1512, 982}}}, {{person, "com.example.notes"}, {other, "com.example.mail"}},
      {{30, other, {250, 150, 100, 100}, 0xFFFF0000},
       {10, person, {100, 100, 300, 200}, 0xFF00FF00},
       {11, person, {300, 250, 300, 300}, 0xFF0000FF},
       {12, person, {0, 0, 1500, 900}, 0xFFFFFFFF, 5},              // a menu: not counted
       {13, person, {0, 0, 1, 900}, 0xFFFFFFFF},                    // a sliver: not counted
       {14, person, {0, 0, 1500, 900}, 0xFFFFFFFF, 0, 1, false}});  // hidden
  Json r = capture.appWindows("t", app(person));
  EXPECT_EQ(r["width"], 500);
  EXPECT_EQ(r["height"], 450);
  auto filter = desktop.capture.filters().back();
  EXPECT_EQ(filter.kind, ContentFilter::Kind::includingApplications);
  EXPECT_EQ(filter.applications, std::vector<pid_t>{person});
  EXPECT_EQ(desktop.capture.configurations().back().sourceRect, (Rect{100, 100, 500, 450}));
  EXPECT_EQ(capture.screenPoint("t", 0, 0), (Point{100, 100}));
  Picture p = decoded(r);
  EXPECT_TRUE(near(p, 50, 50, 0x00FF00));
  EXPECT_TRUE(near(p, 400, 300, 0x0000FF));
  // The other application's window on top is not drawn; the menu is not
  // part of the area but is the application's own, so it may show.
  EXPECT_TRUE(near(p, 175, 75, 0x00FF00));
}

TEST_F(CaptureTest, AppPictureSpanningTwoDisplaysIsCutToTheDisplayHoldingItsCentre) {
  lay({{1, {0, 0, 1512, 982}}, {2, {1512, -100, 1920, 1080}}}, {{person, "com.example.notes"}},
      {{10, person, {1312, 100, 1000, 400}}});
  capture.appWindows("t", app(person));
  EXPECT_EQ(desktop.capture.filters().back().displayID, 2u);
  EXPECT_EQ(desktop.capture.configurations().back().sourceRect, (Rect{0, 200, 800, 400}));
  EXPECT_EQ(capture.screenPoint("t", 0, 0), (Point{1512, 100}));
}

TEST_F(CaptureTest, AppPictureOfATallAreaIsTruncatedAndTakesItsScaleFromTheWidth) {
  lay({{1, {0, 0, 4000, 4000}}}, {{person, "com.example.notes"}}, {{10, person, {0, 0, 1000, 3000}}});
  Json r = capture.appWindows("t", app(person));
  EXPECT_EQ(r["width"], 522);
  EXPECT_EQ(r["height"], 1567);
  EXPECT_DOUBLE_EQ(capture.screenPoint("t", 522, 0).x, 1000);
}

TEST_F(CaptureTest, PicturePixelMapsBackThroughTheTurnsTransform) {
  lay({{1, {0, 0, 4000, 3000}}}, {{person, "com.example.notes"}}, {{10, person, {100, 50, 3136, 1000}}});
  Json r = capture.appWindows("t", app(person));
  ASSERT_EQ(r["width"], 1568);
  EXPECT_EQ(capture.screenPoint("t", 20, 10), (Point{140, 70}));
  // No rounding and no range check.
  EXPECT_EQ(capture.screenPoint("t", -2, 3001), (Point{96, 6052}));
}

TEST_F(CaptureTest, AppWithoutCapturableWindowsFails) {
  lay({{1, {0, 0, 1512, 982}}}, {{person, "com.example.notes"}, {other, "com.example.mail"}},
      {{12, person, {0, 0, 500, 500}, 0xFF000000, 3},
       {13, person, {0, 0, 1, 500}},
       {14, person, {0, 0, 500, 500}, 0xFF000000, 0, 1, false},
       {15, other, {3000, 3000, 500, 500}}});
  EXPECT_TRUE(
      failsWith([&] { capture.appWindows("t", app(0, "Idle")); }, "app-not-found", "Idle has no window to capture"));
  EXPECT_TRUE(
      failsWith([&] { capture.appWindows("t", app(777, "Gone")); }, "app-not-found", "Gone has no window to capture"));
  EXPECT_TRUE(
      failsWith([&] { capture.appWindows("t", app(person)); }, "app-not-found", "Notes has no window on screen"));
  // Windows off every display leave nothing to capture.
  EXPECT_TRUE(
      failsWith([&] { capture.appWindows("t", app(other, "Mail")); }, "app-not-found", "Mail has no window on screen"));
  EXPECT_TRUE(desktop.capture.filters().empty());
}

TEST_F(CaptureTest, ContentWithoutDisplaysFails) {
  lay({}, {{person, "com.example.notes"}}, {{10, person, {0, 0, 500, 500}}});
  EXPECT_TRUE(failsWith([&] { capture.display("t"); }, "failed", "no display"));
  EXPECT_TRUE(failsWith([&] { capture.appWindows("t", app(person)); }, "failed", "no display"));
}

TEST_F(CaptureTest, ContentFailureIsPermissionNeededOnlyWhenCaptureIsNotAllowed) {
  desktop.capture.allowed = false;
  EXPECT_TRUE(
      failsWith([&] { capture.display("t"); }, "permission-needed", "Screen Recording is not allowed for Vellora"));
  EXPECT_TRUE(failsWith([&] { capture.appWindows("t", app(person)); }, "permission-needed",
                        "Screen Recording is not allowed for Vellora"));
  desktop.capture.allowed = true;
  desktop.capture.failContent("the window server is busy");
  try {
    capture.display("t");
    ADD_FAILURE() << "did not fail";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "the window server is busy");
  }
}

TEST_F(CaptureTest, EveryScreenshotReplacesTheTurnsOneTransform) {
  lay({{1, {0, 0, 1512, 982}}}, {{person, "com.example.notes"}, {other, "com.example.mail"}},
      {{10, person, {100, 100, 300, 200}}, {20, other, {700, 300, 200, 200}}});
  EXPECT_TRUE(failsWith([&] { capture.screenPoint("t", 1, 1); }, "bad-request",
                        "take a screenshot in this turn before using coordinates"));
  capture.display("t");
  EXPECT_EQ(capture.screenPoint("t", 5, 5), (Point{5, 5}));
  capture.appWindows("t", app(person));
  capture.appWindows("t", app(other, "Mail"));
  EXPECT_EQ(capture.screenPoint("t", 5, 5), (Point{705, 305}));
  EXPECT_TRUE(failsWith([&] { capture.screenPoint("u", 1, 1); }, "bad-request",
                        "take a screenshot in this turn before using coordinates"));

  // A failed capture keeps what the turn had.
  desktop.capture.failCapture("the display went to sleep");
  EXPECT_THROW(capture.appWindows("t", app(person)), CaptureError);
  EXPECT_EQ(capture.screenPoint("t", 5, 5), (Point{705, 305}));

  capture.forget("t");
  EXPECT_TRUE(failsWith([&] { capture.screenPoint("t", 1, 1); }, "bad-request",
                        "take a screenshot in this turn before using coordinates"));
}

TEST_F(CaptureTest, EachScreenshotMakesOneContentQueryAndOneCapture) {
  lay({{1, {0, 0, 1512, 982}}}, {{person, "com.example.notes"}}, {{10, person, {100, 100, 300, 200}}});
  capture.display("t");
  capture.appWindows("t", app(person));
  EXPECT_EQ(desktop.capture.contentQueries(), 2);
  EXPECT_EQ(desktop.capture.filters().size(), 2u);
}

TEST(WaitTest, ReturnsTheValueCompletedOnAnotherThread) {
  std::thread worker;
  int value = wait<int>([&](auto done) { worker = std::thread([done] { done(42); }); });
  worker.join();
  EXPECT_EQ(value, 42);
}

TEST(WaitTest, RaisesTheFailureTextAndNeverHangsOnADroppedCompletion) {
  try {
    wait<int>([](auto done) { std::thread([done] { done(CaptureFailure{"no frames"}); }).join(); });
    ADD_FAILURE() << "did not fail";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "no frames");
  }
  EXPECT_THROW(wait<int>([](auto) {}), CaptureError);
}

}  // namespace
}  // namespace vellora
