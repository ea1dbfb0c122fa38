// The guide card: its texts for each model state, its buttons, and when the
// card is drawn.
#include <gtest/gtest.h>

#include "permissions/PermissionGuideView.h"
#include "platform/sim/SimGuidePanel.h"
#include "platform/sim/SimLoop.h"
#include "tests/unit/permissions/CardSearch.h"

namespace vellora {
namespace {

using Phase = PermissionGuideModel::Phase;
constexpr const char* accessibilityPurpose = "So your bot can click and type in the apps you allow.";
constexpr const char* screenPurpose = "So your bot can see the apps you allow.";

class GuideCardTest : public ::testing::Test {
 protected:
  sim::SimLoop loop;
  PermissionGuideModel model;
  std::string helper = "/opt/Vellora.app/Contents/Helpers/Foo.app";
  std::shared_ptr<PermissionGuideView> view =
      PermissionGuideView::create(model, loop, [this](Permission p) { return Permissions::appURL(p, helper); });
  sim::SimGuidePanel panel{{0, 0, 484, 100}};

  void set(Permission permission, Phase phase, int step, int total, bool stale = false, bool over = false,
           std::optional<Permission> next = std::nullopt, std::optional<std::string> settings = "Settings") {
    model.settingsName = settings;
    model.switchName = "the screen reader";
    model.permission = permission;
    model.phase = phase;
    model.step = step;
    model.total = total;
    model.isStale = stale;
    model.isOverSettings = over;
    model.next = next;
  }
};

TEST_F(GuideCardTest, TextsFollowTheModel) {
  const std::string hint = "Switch on the screen reader there. This card moves on by itself.";
  const std::string stale = " Not finding it? Turn accessibility on here instead.";
  const std::string staleOver =
      " Not finding it? Make the settings window shorter, or turn accessibility on here instead.";
  const std::string screenHint = "Switch it on for Vellora there. This card moves on by itself.";
  const std::string screenStale = " If it is on already, switch it off and on again.";
  const std::string off =
      "Accessibility is off on this computer. Turn it on so your bot can click and type in the apps you allow.";
  static const struct {
    const char* name;
    Permission permission;
    Phase phase;
    int step, total;
    bool stale, over;
    std::optional<Permission> next;
    std::optional<std::string> settings;
    std::vector<std::string> texts;
  } cases[] = {
      {"accessibility alone, fresh",
       Permission::accessibility,
       Phase::drag,
       1,
       1,
       false,
       false,
       std::nullopt,
       "Settings",
       {"Turn on accessibility in Settings above", hint, accessibilityPurpose, "Not now"}},
      {"accessibility first of two, over the settings but fresh",
       Permission::accessibility,
       Phase::drag,
       1,
       2,
       false,
       true,
       Permission::screenRecording,
       "Settings",
       {"Turn on accessibility in Settings above", hint, accessibilityPurpose, "1 of 2", "Not now"}},
      {"accessibility stale: the card offers its own switch",
       Permission::accessibility,
       Phase::drag,
       1,
       1,
       true,
       false,
       std::nullopt,
       "System Settings",
       {"Turn on accessibility in System Settings above", hint + stale, accessibilityPurpose, "Turn On", "Not now"}},
      {"accessibility stale over the settings",
       Permission::accessibility,
       Phase::drag,
       1,
       1,
       true,
       true,
       std::nullopt,
       "Settings",
       {"Turn on accessibility in Settings above", hint + staleOver, accessibilityPurpose, "Turn On", "Not now"}},
      {"screen recording stale, second of two",
       Permission::screenRecording,
       Phase::drag,
       2,
       2,
       true,
       true,
       std::nullopt,
       "Settings",
       {"Turn on screen recording in Settings above", screenHint + screenStale, screenPurpose, "2 of 2", "Not now"}},
      {"settings closed",
       Permission::accessibility,
       Phase::settingsClosed,
       1,
       2,
       true,
       false,
       std::nullopt,
       "Settings",
       {"Open Settings to continue. Your bot is waiting.", "Not now", "Open Settings"}},
      {"no settings on this desktop: the card holds the switch",
       Permission::accessibility,
       Phase::settingsClosed,
       1,
       1,
       false,
       false,
       std::nullopt,
       std::nullopt,
       {off, "Not now", "Turn On"}},
      {"no settings for screen recording",
       Permission::screenRecording,
       Phase::settingsClosed,
       1,
       1,
       false,
       false,
       std::nullopt,
       std::nullopt,
       {"Allow screen recording for Vellora in your desktop's settings. Your bot is waiting.", "Not now"}},
      {"accessibility granted, screen recording next",
       Permission::accessibility,
       Phase::granted,
       1,
       2,
       false,
       false,
       Permission::screenRecording,
       "Settings",
       {"Accessibility is on", "Next: Screen Recording"}},
      {"screen recording granted, nothing next",
       Permission::screenRecording,
       Phase::granted,
       2,
       2,
       false,
       false,
       std::nullopt,
       "Settings",
       {"Screen Recording is on", "Your bot can continue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.permission, c.phase, c.step, c.total, c.stale, c.over, c.next, c.settings);
    CardNode card = view->card();
    EXPECT_EQ(test::texts(card), c.texts);
    EXPECT_EQ(card.width, 484);
    EXPECT_EQ(card.padding.left, 12);
    EXPECT_EQ(card.padding.top, 12);
    EXPECT_EQ(card.cornerRadius, 16);
    EXPECT_TRUE(card.outlined);
    EXPECT_EQ(card.background, CardColor::windowBackground);
  }
}

TEST_F(GuideCardTest, ARefusedSwitchSaysSoAndOffersItAgain) {
  set(Permission::accessibility, Phase::settingsClosed, 1, 1, false, false, std::nullopt, std::nullopt);
  model.turnOnFailed = true;
  EXPECT_EQ(test::texts(view->card()),
            (std::vector<std::string>{"The desktop did not turn accessibility on: its accessibility service did not "
                                      "answer. Log out and in again, then try once more.",
                                      "Not now", "Turn On"}));
}

TEST_F(GuideCardTest, InstructionNamesTheSettingsInSemibold) {
  set(Permission::accessibility, Phase::drag, 1, 1);
  CardNode card = view->card();
  const CardNode* instruction = test::findNode(
      card, [](const CardNode& n) { return test::textOf(n) == "Turn on accessibility in Settings above"; });
  ASSERT_TRUE(instruction);
  ASSERT_EQ(instruction->runs.size(), 3u);
  EXPECT_EQ(instruction->runs[1].text, "Settings");
  EXPECT_EQ(instruction->runs[1].weight, CardWeight::semibold);
  EXPECT_EQ(instruction->runs[0].weight, CardWeight::regular);
  EXPECT_EQ(instruction->fontSize, 14);
  EXPECT_EQ(test::findNode(card, [](const CardNode& n) { return n.kind == CardNode::Kind::symbol; })->symbol,
            "arrowshape.up.fill");
}

TEST_F(GuideCardTest, ApplicationNameDropsFolderAndExtension) {
  static const struct {
    const char* location;
    const char* name;
  } cases[] = {{"/Applications/Foo Bar.app", "Foo Bar"},
               {"/opt/vellora/bin/VelloraComputerUse", "VelloraComputerUse"},
               {"/opt/Vellora.app/", "Vellora"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(GuideText::applicationName(c.location), c.name);
  }
}

TEST_F(GuideCardTest, ButtonsCallTheActionsSetAfterTheCardWasDrawn) {
  set(Permission::accessibility, Phase::settingsClosed, 1, 1);
  view->attach(panel);
  std::vector<std::string> calls;
  model.onNotNow = [&] { calls.push_back("not now"); };
  model.onOpenSettings = [&] { calls.push_back("open"); };
  model.onTurnOn = [&] { calls.push_back("turn on"); };
  test::button(panel.card(), "Not now")->action();
  test::button(panel.card(), "Open Settings")->action();
  model.settingsName = std::nullopt;
  loop.runUntilIdle();
  test::button(panel.card(), "Turn On")->action();
  EXPECT_EQ(calls, (std::vector<std::string>{"not now", "open", "turn on"}));
}

TEST_F(GuideCardTest, ChangesRedrawOncePerLoopTurnAndFittingSizeSeesThemAtOnce) {
  set(Permission::accessibility, Phase::drag, 1, 1);
  view->attach(panel);
  EXPECT_EQ(panel.contentCount, 1);
  model.isStale = true;
  model.isOverSettings = true;
  model.step = 1;  // unchanged: no redraw asked
  EXPECT_EQ(panel.contentCount, 1);
  loop.runUntilIdle();
  EXPECT_EQ(panel.contentCount, 2);

  model.phase = Phase::granted;
  view->fittingSize();
  EXPECT_EQ(test::texts(panel.card()).front(), "Accessibility is on");
  loop.runUntilIdle();
  EXPECT_EQ(panel.contentCount, 3);

  view->detach();
  model.phase = Phase::drag;
  loop.runUntilIdle();
  EXPECT_EQ(panel.contentCount, 3) << "a detached view draws nothing";
}

}  // namespace
}  // namespace vellora
