// The guide card: its texts for each model state, the application row and
// its drag source, and when the card is drawn.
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
           std::optional<Permission> next = std::nullopt) {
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
  const std::string first = "Already there? Turn on its switch.";
  const std::string staleOver =
      " If it is on, make the Settings window shorter, remove it with the minus button and drag it in again.";
  const std::string stale = " If it is on, remove it with the minus button and drag it in again.";
  const std::string later = " If macOS asks to quit the app, choose Later.";
  static const struct {
    const char* name;
    Permission permission;
    Phase phase;
    int step, total;
    bool stale, over;
    std::optional<Permission> next;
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
       {"Drag Foo to the list above", "Foo", first, accessibilityPurpose, "Not now"}},
      {"accessibility first of two, over Settings but fresh",
       Permission::accessibility,
       Phase::drag,
       1,
       2,
       false,
       true,
       Permission::screenRecording,
       {"Drag Foo to the list above", "Foo", first, accessibilityPurpose, "1 of 2", "Not now"}},
      {"accessibility stale, not over Settings",
       Permission::accessibility,
       Phase::drag,
       1,
       1,
       true,
       false,
       std::nullopt,
       {"Drag Foo to the list above", "Foo", first + stale, accessibilityPurpose, "Not now"}},
      {"screen recording stale over Settings, second of two",
       Permission::screenRecording,
       Phase::drag,
       2,
       2,
       true,
       true,
       std::nullopt,
       {"Drag Vellora to the list above", "Vellora", first + staleOver + later, screenPurpose, "2 of 2", "Not now"}},
      {"screen recording fresh",
       Permission::screenRecording,
       Phase::drag,
       1,
       1,
       false,
       true,
       std::nullopt,
       {"Drag Vellora to the list above", "Vellora", first + later, screenPurpose, "Not now"}},
      {"settings closed",
       Permission::screenRecording,
       Phase::settingsClosed,
       1,
       2,
       true,
       false,
       std::nullopt,
       {"Open System Settings to continue. Your bot is waiting.", "Not now", "Open Settings"}},
      {"accessibility granted, screen recording next",
       Permission::accessibility,
       Phase::granted,
       1,
       2,
       false,
       false,
       Permission::screenRecording,
       {"Accessibility is on", "Next: Screen Recording"}},
      {"screen recording granted, nothing next",
       Permission::screenRecording,
       Phase::granted,
       2,
       2,
       false,
       false,
       std::nullopt,
       {"Screen Recording is on", "Your bot can continue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.permission, c.phase, c.step, c.total, c.stale, c.over, c.next);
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

TEST_F(GuideCardTest, InstructionNamesTheApplicationInSemiboldAndTheRowIsOneLabelledElement) {
  set(Permission::accessibility, Phase::drag, 1, 1);
  CardNode card = view->card();
  const CardNode* instruction =
      test::findNode(card, [](const CardNode& n) { return test::textOf(n) == "Drag Foo to the list above"; });
  ASSERT_TRUE(instruction);
  ASSERT_EQ(instruction->runs.size(), 3u);
  EXPECT_EQ(instruction->runs[1].text, "Foo");
  EXPECT_EQ(instruction->runs[1].weight, CardWeight::semibold);
  EXPECT_EQ(instruction->runs[0].weight, CardWeight::regular);
  EXPECT_EQ(instruction->fontSize, 14);

  const CardNode* row = test::dragRow(card);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->accessibilityLabel, "Foo. Drag it into the list in System Settings.");
  EXPECT_EQ(row->height, 42);
  EXPECT_EQ(row->cornerRadius, 10);
  EXPECT_TRUE(row->outlined);
  EXPECT_EQ(row->drag->path, helper);
  const CardNode* icon = test::findNode(*row, [](const CardNode& n) { return n.kind == CardNode::Kind::appIcon; });
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->path, helper);
  EXPECT_EQ(icon->size, 30);
  EXPECT_DOUBLE_EQ(icon->cornerRadius, 6.9);
  EXPECT_DOUBLE_EQ((AppIcon{helper, 48}.cornerRadius()), 11.04);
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

TEST_F(GuideCardTest, OneDragAtATimeAndTheRowFadesToItsOutlineMeanwhile) {
  int started = 0, ended = 0;
  model.onDragStarted = [&] {
    ++started;
    model.isDragging = true;
  };
  model.onDragEnded = [&] {
    ++ended;
    model.isDragging = false;
  };
  set(Permission::accessibility, Phase::drag, 1, 1);
  view->attach(panel);
  auto drag = test::dragRow(panel.card())->drag;
  ASSERT_TRUE(drag->claim());
  drag->started();
  EXPECT_FALSE(drag->claim()) << "a second gesture while one is in progress";
  loop.runUntilIdle();
  const CardNode* row = test::dragRow(panel.card());
  EXPECT_EQ(row->contentOpacity, 0);
  EXPECT_TRUE(row->outlined);
  EXPECT_EQ(row->drag->identity, drag->identity) << "the same source across redraws";
  EXPECT_FALSE(row->drag->claim()) << "the redrawn card shares the drag in progress";

  drag->ended();
  loop.runUntilIdle();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(test::dragRow(panel.card())->contentOpacity, 1);
  EXPECT_TRUE(test::dragRow(panel.card())->drag->claim()) << "a new drag may begin";
}

TEST_F(GuideCardTest, NewPermissionGetsAFreshDragSourceForItsApplication) {
  set(Permission::accessibility, Phase::drag, 1, 2);
  view->attach(panel);
  auto first = test::dragRow(panel.card())->drag;
  ASSERT_TRUE(first->claim());
  model.permission = Permission::screenRecording;
  loop.runUntilIdle();
  auto second = test::dragRow(panel.card())->drag;
  EXPECT_NE(second->identity, first->identity);
  EXPECT_EQ(second->path, "/opt/Vellora.app");
  EXPECT_TRUE(second->claim()) << "the old drag does not block the new source";
}

TEST_F(GuideCardTest, ButtonsCallTheActionsSetAfterTheCardWasDrawn) {
  set(Permission::accessibility, Phase::settingsClosed, 1, 1);
  view->attach(panel);
  std::vector<std::string> calls;
  model.onNotNow = [&] { calls.push_back("not now"); };
  model.onOpenSettings = [&] { calls.push_back("open"); };
  test::button(panel.card(), "Not now")->action();
  test::button(panel.card(), "Open Settings")->action();
  EXPECT_EQ(calls, (std::vector<std::string>{"not now", "open"}));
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
