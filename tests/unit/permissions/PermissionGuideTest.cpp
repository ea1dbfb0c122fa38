// The guide controller on the simulated loop and clock: every transition of
// its state table, its timers and the one call of the end handler.
#include <gtest/gtest.h>

#include "permissions/PermissionGuide.h"
#include "permissions/SettingsWindow.h"
#include "platform/sim/SimDesktopSettings.h"
#include "platform/sim/SimGuidePanel.h"
#include "tests/unit/permissions/CardSearch.h"
#include "tests/unit/permissions/Scene.h"

namespace vellora {
namespace {

using Phase = PermissionGuideModel::Phase;
using test::window;

constexpr Rect settingsBounds{100, 50, 900, 700};  // window-server coordinates
const std::string screenRecordingLink = Permissions::settingsURL(Permission::screenRecording);

class GuideTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  sim::SimGuidePanels panels;
  sim::SimDesktopSettings settings{desktop.accessibility};
  std::shared_ptr<PermissionGuide> guide =
      PermissionGuide::create(platform, panels, settings, "/opt/Vellora.app/Contents/Helpers/VelloraComputerUse.app");
  std::vector<std::string> outcomes;

  void SetUp() override { desktop.workspace.setRunning({test::app(test::settingsPid, test::settingsIdentifier)}); }

  void lacking(bool accessibility, bool screenRecording) {
    desktop.accessibility.trusted = !accessibility;
    desktop.capture.allowed = !screenRecording;
  }
  void start(bool openSettings) {
    guide->start(openSettings, [this](const std::string& o) { outcomes.push_back(o); });
    desktop.loop.runUntilIdle();
  }
  void settingsOnScreen(Rect bounds = settingsBounds, std::vector<WindowInfo> inFront = {}) {
    // Untitled: a titled foreign window would prove screen recording.
    inFront.push_back(window(9, test::settingsPid, bounds));
    test::setWindows(desktop, inFront);
  }
  void settingsGone() { test::setWindows(desktop, {}); }
  void advance(double seconds) { desktop.loop.advance(seconds); }

  const Rect barUnderSettings(double height = 64) {
    auto s = SettingsWindow::current(platform);
    EXPECT_TRUE(s);
    return SettingsWindow::barFrame(platform, height, s ? s->frame : Rect{});
  }
  sim::SimGuidePanel& panel() {
    EXPECT_FALSE(panels.made.empty());
    return *panels.made.back();
  }
  std::vector<std::string> cardTexts() { return test::texts(panel().card()); }
  void press(const std::string& label) {
    const CardNode* b = test::button(panel().card(), label);
    ASSERT_TRUE(b) << label;
    b->action();
    desktop.loop.runUntilIdle();
  }
  const PermissionGuideModel& model() { return guide->model(); }
};

TEST_F(GuideTest, NothingMissingEndsGrantedBeforeStartReturns) {
  lacking(false, false);
  guide->start(true, [this](const std::string& o) { outcomes.push_back(o); });
  EXPECT_EQ(outcomes, std::vector<std::string>{"granted"});
  EXPECT_FALSE(guide->isRunning());
  EXPECT_TRUE(panels.made.empty());
  EXPECT_EQ(desktop.loop.pending(), 0u) << "no timers run";
  EXPECT_TRUE(desktop.workspace.openedURLs().empty());
  EXPECT_EQ(settings.opened, 0);
}

TEST_F(GuideTest, OpeningSettingsAsksForTheFirstMissingPermissionUnderTheSettingsWindow) {
  lacking(true, true);
  start(true);
  EXPECT_EQ(model().permission(), Permission::accessibility);
  EXPECT_EQ(model().step(), 1);
  EXPECT_EQ(model().total(), 2);
  EXPECT_EQ(model().next(), Permission::screenRecording);
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_EQ(settings.opened, 1) << "the desktop's own accessibility settings";
  EXPECT_TRUE(desktop.workspace.openedURLs().empty());
  EXPECT_FALSE(panel().isVisible()) << "hidden while Settings has not appeared";

  advance(1.0);
  settingsOnScreen();
  advance(0.1);
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_TRUE(panel().isVisible());
  EXPECT_EQ(panel().frame(), barUnderSettings());
  EXPECT_FALSE(model().isOverSettings());
  EXPECT_EQ(cardTexts().front(), "Turn on accessibility in Settings above");
  EXPECT_NE(std::find(cardTexts().begin(), cardTexts().end(), "1 of 2"), cardTexts().end());

  int framesSet = static_cast<int>(panel().frames.size());
  advance(1.0);
  EXPECT_EQ(static_cast<int>(panel().frames.size()), framesSet) << "a steady window sets no frame";
  EXPECT_EQ(panel().orderFrontCount, 1);
}

TEST_F(GuideTest, WithoutOpeningSettingsTheClosedCardIsCentredAndWaitsForOpenSettings) {
  lacking(false, true);
  start(false);
  EXPECT_EQ(model().total(), 1);
  EXPECT_EQ(model().step(), 1);
  EXPECT_EQ(model().next(), std::nullopt);
  EXPECT_EQ(model().phase(), Phase::settingsClosed);
  EXPECT_TRUE(panel().isVisible());
  // The main screen's visible frame is (0, 0, 1512, 950).
  EXPECT_EQ(panel().frame(), (Rect{756 - 242, 475 - 32, 484, 64}));
  EXPECT_EQ(cardTexts(),
            (std::vector<std::string>{"Open Settings to continue. Your bot is waiting.", "Not now", "Open Settings"}));
  EXPECT_TRUE(desktop.workspace.openedURLs().empty());

  // Settings on screen, but the guide never opened it: still closed, now under it.
  settingsOnScreen();
  advance(0.5);
  EXPECT_EQ(model().phase(), Phase::settingsClosed);
  EXPECT_EQ(panel().frame(), barUnderSettings());

  settingsGone();
  advance(0.5);
  press("Open Settings");
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_EQ(desktop.workspace.openedURLs(), std::vector<std::string>{screenRecordingLink});
  advance(0.1);
  EXPECT_FALSE(panel().isVisible()) << "hidden in the drag phase until Settings shows";
  settingsOnScreen();
  advance(0.1);
  EXPECT_TRUE(panel().isVisible());
  EXPECT_EQ(panel().frame(), barUnderSettings());
}

TEST_F(GuideTest, SecondStartIsIgnoredAndTheFirstHandlerAloneIsCalledOnce) {
  lacking(true, false);
  start(true);
  bool secondCalled = false;
  guide->start(false, [&](const std::string&) { secondCalled = true; });
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_EQ(panels.made.size(), 1u);
  guide->cancel();
  guide->cancel();
  guide->end(PermissionGuide::Outcome::timedOut);
  EXPECT_EQ(outcomes, std::vector<std::string>{"declined"});
  EXPECT_FALSE(secondCalled);
}

TEST_F(GuideTest, NotNowDeclinesFromEitherCardAndAFreshStartRecomputesWhatIsMissing) {
  static const struct {
    const char* name;
    bool openSettings;
  } cases[] = {{"drag card", true}, {"settings-closed card", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes.clear();
    lacking(true, true);
    settingsOnScreen();
    start(c.openSettings);
    advance(0.1);
    press("Not now");
    EXPECT_EQ(outcomes, std::vector<std::string>{"declined"});
    EXPECT_FALSE(guide->isRunning());
    EXPECT_EQ(panels.live(), nullptr) << "panel dropped";
    EXPECT_FALSE(panel().isVisible());
    EXPECT_EQ(desktop.loop.pending(), 0u) << "timers stopped";
  }
  lacking(false, true);
  start(true);
  EXPECT_EQ(guide->missing(), std::vector<Permission>{Permission::screenRecording});
  EXPECT_EQ(model().permission(), Permission::screenRecording);
  EXPECT_EQ(model().total(), 1);
}

TEST_F(GuideTest, HostCancelDeclinesOnlyARunningGuide) {
  guide->cancel();
  EXPECT_TRUE(outcomes.empty());
  lacking(true, false);
  start(true);
  guide->cancel();
  EXPECT_EQ(outcomes, std::vector<std::string>{"declined"});
}

TEST_F(GuideTest, TimesOutAfterMoreThan300SecondsWithoutProgressEvenOnScreen) {
  lacking(true, false);
  settingsOnScreen();
  start(true);
  advance(300);
  EXPECT_TRUE(guide->isRunning());
  EXPECT_TRUE(panel().isVisible());
  advance(1);
  EXPECT_EQ(outcomes, std::vector<std::string>{"timed-out"});
  EXPECT_EQ(desktop.loop.pending(), 0u);
}

TEST_F(GuideTest, WithoutDesktopSettingsTheCardTurnsAccessibilityOnWithThePersonsClick) {
  settings.app = std::nullopt;
  lacking(true, false);
  start(true);
  EXPECT_EQ(settings.opened, 0);
  EXPECT_TRUE(desktop.workspace.openedURLs().empty());
  EXPECT_EQ(model().phase(), Phase::settingsClosed);
  EXPECT_TRUE(panel().isVisible()) << "centred on the screen, nothing to wait for";
  EXPECT_EQ(panel().frame(), (Rect{756 - 242, 475 - 32, 484, 64}));
  EXPECT_EQ(cardTexts(), (std::vector<std::string>{"Accessibility is off on this computer. Turn it on so your bot can "
                                                   "click and type in the apps you allow.",
                                                   "Not now", "Turn On"}));
  advance(20);
  EXPECT_EQ(settings.turnedOn, 0) << "only the person's click turns it on";
  EXPECT_EQ(model().phase(), Phase::settingsClosed) << "no settings window will ever come";

  press("Turn On");
  EXPECT_EQ(settings.turnedOn, 1);
  EXPECT_EQ(model().phase(), Phase::granted) << "seen at once";
  advance(1.8);
  EXPECT_EQ(outcomes, std::vector<std::string>{"granted"});
}

TEST_F(GuideTest, ASwitchTheDesktopRefusesIsOfferedAgainAndCountsAsProgress) {
  settings.app = std::nullopt;
  settings.switchWorks = false;
  lacking(true, false);
  start(true);
  advance(200);
  press("Turn On");
  EXPECT_TRUE(model().turnOnFailed());
  EXPECT_EQ(model().phase(), Phase::settingsClosed);
  ASSERT_TRUE(test::button(panel().card(), "Turn On"));
  advance(200);
  EXPECT_TRUE(guide->isRunning()) << "the timeout counts from the press";
  settings.switchWorks = true;
  press("Turn On");
  EXPECT_FALSE(model().turnOnFailed());
  advance(1.8);
  EXPECT_EQ(outcomes, std::vector<std::string>{"granted"});
}

TEST_F(GuideTest, ScreenRecordingIsNeverAskedForWhereAnyProgramMayCapture) {
  settings.screenRecordingConsent = false;
  lacking(true, true);
  start(true);
  EXPECT_EQ(guide->missing(), std::vector<Permission>{Permission::accessibility});
  EXPECT_EQ(model().total(), 1);
  EXPECT_EQ(model().next(), std::nullopt);
  desktop.accessibility.trusted = true;
  advance(1 + 1.8);
  EXPECT_EQ(outcomes, std::vector<std::string>{"granted"});
  EXPECT_TRUE(desktop.workspace.openedURLs().empty());

  outcomes.clear();
  lacking(false, true);
  start(true);
  EXPECT_EQ(outcomes, std::vector<std::string>{"granted"}) << "nothing the person can grant is missing";
}

TEST_F(GuideTest, PanelSitsUnderTheWindowOfTheSettingsTheDesktopNamed) {
  settings.app = AccessibilitySettingsApp{"Accessibility", "\"Enable assistive technologies\"", {"org.example.Access"}};
  desktop.workspace.setRunning({test::app(test::settingsPid, "org.example.Access")});
  lacking(true, false);
  settingsOnScreen();
  start(true);
  advance(0.1);
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_TRUE(panel().isVisible());
  EXPECT_EQ(panel().frame(), SettingsWindow::barFrame(platform, 64, Rect{100, 982 - 750, 900, 700}));
  EXPECT_EQ(cardTexts()[0], "Turn on accessibility in Accessibility above");
  EXPECT_EQ(cardTexts()[1], "Switch on \"Enable assistive technologies\" there. This card moves on by itself.");
}

TEST_F(GuideTest, StaleHintAfter15SecondsClearedOnlyWhenAPermissionIsShownAnew) {
  lacking(true, true);
  settingsOnScreen();
  start(true);
  advance(15);
  EXPECT_FALSE(model().isStale());
  advance(1);
  EXPECT_TRUE(model().isStale());
  EXPECT_EQ(cardTexts()[1],
            "Switch on the screen reader there. This card moves on by itself. Not finding it? Turn accessibility on "
            "here instead.");
  EXPECT_TRUE(test::button(panel().card(), "Turn On")) << "the card's own switch, for when the settings have none";

  // Settings closed and opened again: a fresh request, but still stale.
  settingsGone();
  advance(4);
  EXPECT_EQ(model().phase(), Phase::settingsClosed);
  settingsOnScreen();
  advance(0.1);
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_TRUE(model().isStale());

  desktop.accessibility.trusted = true;
  advance(1);
  EXPECT_EQ(model().phase(), Phase::granted);
  advance(1.8);
  EXPECT_EQ(model().permission(), Permission::screenRecording);
  EXPECT_FALSE(model().isStale());
}

TEST_F(GuideTest, SettingsClosedDuringDragSwitchesAfterTheGrace) {
  lacking(true, false);
  settingsOnScreen();
  start(true);
  advance(0.1);
  ASSERT_TRUE(panel().isVisible());
  Rect last = panel().frame();

  // Within the grace the panel hides and waits.
  settingsGone();
  advance(2.0);
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_FALSE(panel().isVisible());
  panel().fitting = {484, 90};
  advance(1.2);
  EXPECT_EQ(model().phase(), Phase::settingsClosed);
  EXPECT_TRUE(panel().isVisible());
  EXPECT_EQ(panel().frame(), (Rect{last.x, last.maxY() - 90, 484, 90})) << "left and top edges kept";

  // A change of width alone moves nothing.
  int framesSet = static_cast<int>(panel().frames.size());
  panel().fitting = {400, 90};
  advance(0.5);
  EXPECT_EQ(static_cast<int>(panel().frames.size()), framesSet);
}

TEST_F(GuideTest, SettingsClosedLongAfterOpeningSwitchesAtTheNextTick) {
  lacking(true, false);
  settingsOnScreen();
  start(true);
  advance(5);
  Rect last = panel().frame();
  settingsGone();
  advance(0.1);
  EXPECT_EQ(model().phase(), Phase::settingsClosed);
  EXPECT_TRUE(panel().isVisible());
  EXPECT_EQ(panel().frame(), last);
}

TEST_F(GuideTest, CoveredStripHidesThePanelUntilUncovered) {
  lacking(true, false);
  settingsOnScreen();
  start(true);
  advance(0.1);
  ASSERT_TRUE(panel().isVisible());
  settingsOnScreen(settingsBounds, {window(1, 10, {519, 50, 300, 700}, "Notes")});
  advance(0.1);
  EXPECT_FALSE(panel().isVisible());
  settingsOnScreen(settingsBounds, {window(1, 10, {0, 0, 200, 200}, "Notes")});
  advance(0.1);
  EXPECT_TRUE(panel().isVisible());
  EXPECT_EQ(panel().orderFrontCount, 2);
}

TEST_F(GuideTest, BothMissingWalksThroughEachWithAPauseOnTheSuccessLine) {
  lacking(true, true);
  settingsOnScreen();
  start(true);
  advance(2);
  desktop.accessibility.trusted = true;
  advance(1);
  EXPECT_EQ(model().phase(), Phase::granted);
  EXPECT_EQ(guide->missing(), std::vector<Permission>{Permission::screenRecording});
  EXPECT_EQ(cardTexts(), (std::vector<std::string>{"Accessibility is on", "Next: Screen Recording"}));
  advance(1.7);
  EXPECT_EQ(model().phase(), Phase::granted);
  advance(0.1);
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_EQ(model().permission(), Permission::screenRecording);
  EXPECT_EQ(model().step(), 2);
  EXPECT_EQ(model().next(), std::nullopt);
  EXPECT_EQ(settings.opened, 1);
  EXPECT_EQ(desktop.workspace.openedURLs(), (std::vector<std::string>{screenRecordingLink}));
  EXPECT_NE(std::find(cardTexts().begin(), cardTexts().end(), "2 of 2"), cardTexts().end());

  desktop.capture.allowed = true;
  advance(1);
  EXPECT_EQ(cardTexts(), (std::vector<std::string>{"Screen Recording is on", "Your bot can continue"}));
  EXPECT_TRUE(outcomes.empty());
  advance(1.8);
  EXPECT_EQ(outcomes, std::vector<std::string>{"granted"});
  EXPECT_EQ(panels.live(), nullptr);
}

TEST_F(GuideTest, LaterPermissionGrantedMeanwhileOnlyLeavesTheMissingList) {
  lacking(true, true);
  settingsOnScreen();
  start(true);
  desktop.capture.allowed = true;
  advance(1);
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_EQ(model().next(), std::nullopt);
  EXPECT_EQ(model().step(), 1);
  EXPECT_EQ(model().total(), 2);
  desktop.accessibility.trusted = true;
  advance(1);
  EXPECT_EQ(model().phase(), Phase::granted);
  advance(1.8);
  EXPECT_EQ(outcomes, std::vector<std::string>{"granted"});
}

TEST_F(GuideTest, DelayedStepOfAnEndedGuideLeavesTheNextGuideAlone) {
  lacking(true, true);
  settingsOnScreen();
  start(true);
  desktop.accessibility.trusted = true;
  advance(1);
  ASSERT_EQ(model().phase(), Phase::granted);
  guide->cancel();
  start(true);
  EXPECT_EQ(model().permission(), Permission::screenRecording);
  advance(1.8);
  EXPECT_EQ(outcomes, std::vector<std::string>{"declined"});
  EXPECT_EQ(model().phase(), Phase::drag);
  EXPECT_EQ(settings.opened, 1);
  EXPECT_EQ(desktop.workspace.openedURLs(), (std::vector<std::string>{screenRecordingLink}));
}

TEST_F(GuideTest, HandlerMayStartANewGuide) {
  lacking(true, false);
  bool restarted = false;
  guide->start(true, [&](const std::string&) {
    guide->start(false, [this](const std::string& o) { outcomes.push_back(o); });
    restarted = guide->isRunning();
  });
  guide->cancel();
  desktop.loop.runUntilIdle();
  EXPECT_TRUE(restarted);
  EXPECT_EQ(model().phase(), Phase::settingsClosed);
  ASSERT_NE(panels.live(), nullptr);
  EXPECT_EQ(panels.made.size(), 2u);
  guide->cancel();
  EXPECT_EQ(outcomes, std::vector<std::string>{"declined"});
}

TEST_F(GuideTest, BarClampedOntoTheSettingsWindowTellsTheCardItIsOverSettings) {
  lacking(true, false);
  settingsOnScreen({100, 982 - 700, 900, 700});  // down to the bottom of the screen
  start(true);
  advance(16);
  EXPECT_TRUE(model().isOverSettings());
  EXPECT_EQ(panel().frame(), (Rect{507, 6, 484, 64}));
  EXPECT_EQ(cardTexts()[1],
            "Switch on the screen reader there. This card moves on by itself. Not finding it? Make the settings window "
            "shorter, or turn accessibility on here instead.");
}

}  // namespace
}  // namespace vellora
