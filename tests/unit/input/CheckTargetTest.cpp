// The target checks in their order, each with its message, and the point
// path's probe after the pill lets the click through.
#include <gtest/gtest.h>

#include "tests/unit/input/InputScene.h"
#include "wire/HelperError.h"

namespace vellora::testing {
namespace {

class CheckTargetTest : public InputScene {
 public:
  Element mainWindow = FakeAccessibility::element("/win/main");
  Element otherWindow = FakeAccessibility::element("/win/other");
  Rect mainFrame{0, 25, 800, 600};
  Rect otherFrame{100, 100, 300, 200};

  void SetUp() override {
    front(notesPid);
    windows({{7, notesPid, mainFrame}, {8, notesPid, otherFrame}});
    ax.setFrame(mainWindow, mainFrame);
    ax.setFrame(otherWindow, otherFrame);
    ax.focus(notesPid, mainWindow);
  }

  // "ok", or the failure's code and message.
  std::string outcome(const InputTarget& t, std::optional<Point> at, bool needsFront = true, bool needsWindow = true) {
    try {
      Input::checkTarget(delivery, t, at, {.front = needsFront, .window = needsWindow});
      return "ok";
    } catch (const HelperError& e) {
      return e.code() + ": " + e.message();
    }
  }
};

TEST_F(CheckTargetTest, FailsWithTheFirstFailingCheckInOrder) {
  const Point p{50, 60};
  static const struct {
    const char* name;
    std::function<void(CheckTargetTest&)> scene;
    std::optional<std::uint32_t> window;
    bool withPoint;
    bool needsFront;
    const char* expected;
  } cases[] = {
      {"stopped, even with nothing in front", [](CheckTargetTest& t) { t.stopped = true, t.front(0); }, std::nullopt,
       true, false, "stopped-by-user: The person stopped the bot."},
      {"nothing asked beyond the stop", [](CheckTargetTest& t) { t.front(0); }, 7, true, false, "ok"},
      {"no app in front", [](CheckTargetTest& t) { t.front(0); }, std::nullopt, true, true,
       "target-changed: no app is in front"},
      {"the host in front", [](CheckTargetTest& t) { t.front(300, "com.vellora.desktop", "Vellora"); }, std::nullopt,
       true, true, "refused-own-window: Vellora is in front"},
      {"an app below the host in front",
       [](CheckTargetTest& t) { t.front(300, "com.vellora.desktop.settings", "Vellora Settings"); }, std::nullopt,
       false, true, "refused-own-window: Vellora is in front"},
      {"an identifier that only starts like the host's",
       [](CheckTargetTest& t) { t.front(300, "com.vellora.desktopper", "Desktopper"); }, std::nullopt, false, true,
       "target-changed: Desktopper is in front, not Notes"},
      {"another app in front", [](CheckTargetTest& t) { t.front(mailPid, "org.example.Mail", "Mail"); }, std::nullopt,
       true, true, "target-changed: Mail is in front, not Notes"},
      {"another app without a name in front", [](CheckTargetTest& t) { t.front(mailPid, std::nullopt, std::nullopt); },
       std::nullopt, true, true, "target-changed: another app is in front, not Notes"},
      {"named window behind another of the app", [](CheckTargetTest&) {}, 8, false, true,
       "target-changed: the named window is not in front"},
      {"named window not on screen", [](CheckTargetTest&) {}, 9, false, true,
       "target-changed: the named window is not in front"},
      {"named window first after a panel of another layer",
       [](CheckTargetTest& t) {
         t.windows({{5, notesPid, {0, 0, 10, 10}, 3}, {7, notesPid, t.mainFrame}, {8, notesPid, t.otherFrame}});
       },
       7, false, true, "ok"},
      {"nothing at the point",
       [](CheckTargetTest& t) {
         t.ax.setAt(AxRead{axstatus::failure, {}});
       },
       std::nullopt, true, true, "target-changed: nothing is at that point"},
      {"owner unreadable",
       [](CheckTargetTest& t) {
         t.ax.setAt(AxRead{axstatus::success, FakeAccessibility::element("/x")});
       },
       std::nullopt, true, true, "target-changed: nothing is at that point"},
      {"the helper's own window", [](CheckTargetTest& t) { t.under(99999); }, std::nullopt, true, true,
       "refused-own-window: the point is on a Vellora window"},
      {"another app at the point", [](CheckTargetTest& t) { t.under(mailPid); }, std::nullopt, true, true,
       "target-changed: another app is at that point"},
      {"the app, no window named", [](CheckTargetTest& t) { t.under(notesPid); }, std::nullopt, true, true, "ok"},
      {"the named window", [](CheckTargetTest& t) { t.under(notesPid, t.mainWindow); }, 7, true, true, "ok"},
      {"another window of the app", [](CheckTargetTest& t) { t.under(notesPid, t.otherWindow); }, 7, true, true,
       "target-changed: another Notes window is at that point"},
      {"element without a window", [](CheckTargetTest& t) { t.under(notesPid); }, 7, true, true,
       "target-changed: another Notes window is at that point"},
      {"named window missing from the list", [](CheckTargetTest& t) { t.under(notesPid, t.mainWindow); }, 9, true, true,
       "target-changed: another Notes window is at that point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stopped = false;
    SetUp();
    ax.setAt({});
    c.scene(*this);
    EXPECT_EQ(outcome(target(c.window), c.withPoint ? std::optional<Point>(p) : std::nullopt, c.needsFront),
              c.expected);
  }
}

TEST_F(CheckTargetTest, WithoutAPointTheFocusWatchDecides) {
  focus->looked("t1", notesPid);
  ax.focus(notesPid, otherWindow);
  EXPECT_EQ(outcome(target(), std::nullopt).rfind("target-changed: the keys would go to another Notes window", 0), 0u);
  // A point is checked by what lies under it instead.
  under(notesPid);
  EXPECT_EQ(outcome(target(), Point{1, 2}), "ok");
  ax.fail(ax.application(notesPid), axattr::focusedWindow, axstatus::noValue);
  EXPECT_EQ(outcome(target(), std::nullopt, true, false), "ok");
  EXPECT_EQ(outcome(target(), std::nullopt, true, true),
            "target-changed: Notes has no window that can take the keys; it may have closed. The keys were not sent. "
            "Take a screenshot to see what changed.");
}

TEST_F(CheckTargetTest, ProbesThePointOnlyAfterThePillLetsItThrough) {
  under(notesPid);
  ax.clearLog();
  EXPECT_EQ(outcome(target(), Point{40.7, 30.2}), "ok");
  ASSERT_EQ(clickThrough, (std::vector<Point>{{40.7, 30.2}}));
  // The pill hook cleared the log: the hit test came after it.
  auto log = ax.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "hit 40,30");
}

TEST_F(CheckTargetTest, TheHostInFrontIsRefusedBeforeAnyPointIsLookedAt) {
  front(300, "com.vellora.desktop", "Vellora");
  under(notesPid);
  ax.clearLog();
  EXPECT_EQ(outcome(target(7), Point{1, 1}), "refused-own-window: Vellora is in front");
  EXPECT_TRUE(clickThrough.empty());
  EXPECT_TRUE(ax.log().empty());
}

class BringToFrontTest : public CheckTargetTest {};

TEST_F(BringToFrontTest, FailsOnlyWithoutTheAccessibilityPermission) {
  ax.trusted = false;
  try {
    Input::bringToFront(delivery, target());
    FAIL() << "brought to front without the permission";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), errc::permissionNeeded);
    EXPECT_EQ(e.message(), "Accessibility is not allowed for Vellora Computer Use");
  }
}

TEST_F(BringToFrontTest, ReturnsAtOnceWhenAlreadyInFrontAndNoWindowIsNamed) {
  ax.clearLog();
  Input::bringToFront(delivery, target());
  EXPECT_TRUE(ax.log().empty());
  EXPECT_EQ(desktop.loop.now(), 0);
}

TEST_F(BringToFrontTest, AsksForTheFrontRaisesTheNamedWindowAndStopsWaitingWhenInFront) {
  front(mailPid);
  ax.set(ax.application(notesPid), axattr::windows, std::vector<Element>{mainWindow, otherWindow});
  ax.onSet = [this](const Element&, const std::string& attribute) {
    if (attribute == axattr::frontmost) desktop.loop.after(0.12, [this] { front(notesPid); });
  };
  ax.clearLog();
  Input::bringToFront(delivery, target(8));
  auto log = ax.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "set /app/100 AXFrontmost true"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "action /win/other AXRaise"), log.end());
  // Polled every 0.05 s: in front at 0.12, seen at 0.15.
  EXPECT_NEAR(desktop.loop.now(), 0.15, 1e-9);
}

TEST_F(BringToFrontTest, AsksAgainWhetherTheAppIsInFrontWhateverTheRequestFoundBefore) {
  // The request found Notes in front as it read the running applications;
  // the person brought Mail forward since.
  InputTarget t = target();
  front(mailPid);
  ax.clearLog();
  Input::bringToFront(delivery, t);
  auto log = ax.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "set /app/100 AXFrontmost true"), log.end())
      << "the app was taken to be in front";
}

TEST_F(BringToFrontTest, RaisesTheNamedWindowWhenTheAppIsAlreadyInFront) {
  // Notes is frontmost, but the named window 8 lies behind window 7.
  ax.set(ax.application(notesPid), axattr::windows, std::vector<Element>{mainWindow, otherWindow});
  ax.clearLog();
  Input::bringToFront(delivery, target(8));
  auto log = ax.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "action /win/other AXRaise"), log.end())
      << "the named window stays behind";
  EXPECT_EQ(std::find(log.begin(), log.end(), "action /win/main AXRaise"), log.end());
}

TEST_F(BringToFrontTest, GivesUpWithoutErrorAfterOneAndAHalfSeconds) {
  front(mailPid);
  Input::bringToFront(delivery, target());
  EXPECT_GE(desktop.loop.now(), 1.5 - 1e-9);
  EXPECT_LT(desktop.loop.now(), 1.55 + 1e-9);
}

TEST_F(BringToFrontTest, AxWindowMatchesTheWindowByItsFrame) {
  Element frameless = FakeAccessibility::element("/win/frameless");
  static const struct {
    const char* name;
    std::vector<std::string> list;  // paths, in the app's order
    std::uint32_t number;
    std::optional<std::string> expected;
  } cases[] = {
      {"equal frames", {"/win/main", "/win/other"}, 8, "/win/other"},
      {"first equal wins", {"/win/other", "/win/other2"}, 8, "/win/other"},
      {"no equal frame", {"/win/main"}, 8, std::nullopt},
      {"missing bounds match a missing frame", {"/win/main", "/win/frameless"}, 99, "/win/frameless"},
      {"missing frame does not match present bounds", {"/win/frameless"}, 7, std::nullopt},
  };
  ax.setFrame(FakeAccessibility::element("/win/other2"), otherFrame);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Element> list;
    for (const auto& path : c.list) list.push_back(FakeAccessibility::element(path));
    ax.set(ax.application(notesPid), axattr::windows, list);
    auto found = Input::axWindow(platform, notesPid, c.number);
    EXPECT_EQ(found ? std::optional<std::string>(found->path) : std::nullopt, c.expected);
  }
  ax.set(ax.application(notesPid), axattr::windows, std::string("not a list"));
  EXPECT_EQ(Input::axWindow(platform, notesPid, 99), std::nullopt);
  (void)frameless;
}

}  // namespace
}  // namespace vellora::testing
