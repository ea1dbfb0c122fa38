// The guide through the wire: the session's requests reach the real guide on
// the main thread, answer at once, and the outcome comes back as an event.
#include <gtest/gtest.h>

#include "permissions/PermissionGuide.h"
#include "platform/sim/SimDesktopSettings.h"
#include "platform/sim/SimGuidePanel.h"
#include "session/Session.h"
#include "tests/unit/permissions/CardSearch.h"
#include "tests/unit/permissions/Scene.h"

namespace vellora {
namespace {

class NoOverlay final : public OverlayControl {
 public:
  void show(const ResolvedApp&, std::optional<std::uint32_t>, std::function<void()>, std::function<bool()>) override {}
  void hide() override {}
};

class GuideWireTest : public ::testing::Test {
 public:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  sim::SimGuidePanels panels;
  sim::SimDesktopSettings settings{desktop.accessibility};
  NoOverlay overlay;
  std::shared_ptr<PermissionGuide> guide =
      PermissionGuide::create(platform, panels, settings, "/opt/vellora/VelloraComputerUse");
  std::shared_ptr<Session> session = Session::create(platform, overlay, *guide);
  std::vector<Json> events;

  void SetUp() override {
    session->setEmit([this](const Json& e) { events.push_back(e); });
    desktop.accessibility.trusted = false;
  }
  Json send(const Json& request) { return session->handle(request.dump()); }
};

TEST_F(GuideWireTest, GuidePermissionsAnswersBeforeThePanelAppears) {
  Json response = send({{"op", "guidePermissions"}, {"id", 3}});
  EXPECT_EQ(response, (Json{{"id", 3}, {"ok", true}, {"result", Json::object()}}));
  EXPECT_TRUE(panels.made.empty()) << "the guide starts later, on the main thread";
  desktop.loop.runUntilIdle();
  ASSERT_NE(panels.live(), nullptr);
  EXPECT_TRUE(panels.live()->isVisible());
  EXPECT_EQ(guide->model().phase(), PermissionGuideModel::Phase::settingsClosed) << "openSettings absent is false";
  EXPECT_TRUE(events.empty());
}

TEST_F(GuideWireTest, OpenSettingsFlagOpensTheListOnlyWhenItIsTrue) {
  static const struct {
    Json flag;
    bool opens;
  } cases[] = {{true, true}, {false, false}, {"yes", false}, {1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag.dump());
    int before = settings.opened;
    send({{"op", "guidePermissions"}, {"id", 1}, {"openSettings", c.flag}});
    desktop.loop.runUntilIdle();
    EXPECT_EQ(settings.opened - before, c.opens ? 1 : 0);
    send({{"op", "cancelGuide"}, {"id", 2}});
    desktop.loop.runUntilIdle();
  }
}

TEST_F(GuideWireTest, CancelWithoutAGuideEmitsNothing) {
  EXPECT_EQ(send({{"op", "cancelGuide"}, {"id", 4}}), (Json{{"id", 4}, {"ok", true}, {"result", Json::object()}}));
  desktop.loop.advance(2);
  EXPECT_TRUE(events.empty());
}

TEST_F(GuideWireTest, CancelEndsARunningGuideWithOneDeclinedEvent) {
  send({{"op", "guidePermissions"}, {"id", 1}, {"openSettings", true}});
  desktop.loop.runUntilIdle();
  EXPECT_EQ(send({{"op", "cancelGuide"}, {"id", 2}}), (Json{{"id", 2}, {"ok", true}, {"result", Json::object()}}));
  EXPECT_TRUE(events.empty()) << "the cancel runs on the main thread, after the answer";
  desktop.loop.runUntilIdle();
  EXPECT_EQ(events, (std::vector<Json>{{{"event", "permissions"}, {"outcome", "declined"}}}));
  EXPECT_EQ(panels.live(), nullptr);
  send({{"op", "cancelGuide"}, {"id", 3}});
  desktop.loop.runUntilIdle();
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(GuideWireTest, EachOutcomeReachesThePeerOnce) {
  static const struct {
    const char* outcome;
    std::function<void(GuideWireTest&)> act;
  } cases[] = {
      {"granted",
       [](GuideWireTest& t) {
         t.desktop.accessibility.trusted = true;
         t.desktop.loop.advance(1 + 1.8);
       }},
      {"declined",
       [](GuideWireTest& t) {
         test::button(t.panels.live()->card(), "Not now")->action();
         t.desktop.loop.runUntilIdle();
       }},
      {"timed-out", [](GuideWireTest& t) { t.desktop.loop.advance(302); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    events.clear();
    desktop.accessibility.trusted = false;
    send({{"op", "guidePermissions"}, {"id", 1}});
    send({{"op", "guidePermissions"}, {"id", 2}});
    desktop.loop.runUntilIdle();
    c.act(*this);
    desktop.loop.advance(5);
    EXPECT_EQ(events, (std::vector<Json>{{{"event", "permissions"}, {"outcome", c.outcome}}}));
  }
}

TEST_F(GuideWireTest, NothingMissingReportsGrantedAtOnce) {
  desktop.accessibility.trusted = true;
  send({{"op", "guidePermissions"}, {"id", 1}});
  desktop.loop.runUntilIdle();
  EXPECT_EQ(events, (std::vector<Json>{{{"event", "permissions"}, {"outcome", "granted"}}}));
  EXPECT_TRUE(panels.made.empty());
}

TEST_F(GuideWireTest, GuideEndingAfterTheSessionIsGoneEmitsNothing) {
  send({{"op", "guidePermissions"}, {"id", 1}});
  desktop.loop.runUntilIdle();
  session.reset();
  guide->cancel();
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace vellora
