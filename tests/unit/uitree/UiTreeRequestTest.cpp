// The "uiTree" request through the session: argument and stop order, the
// grant check, the result shape and the read's own failures.
#include <gtest/gtest.h>

#include "platform/sim/SimDesktop.h"
#include "session/Session.h"
#include "tests/unit/session/FakePresenter.h"

namespace vellora {
namespace {

class UiTreeRequestTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  testing::RecordingOverlay overlay;
  testing::RecordingGuide guide;
  std::shared_ptr<Session> session = Session::create(platform, overlay, guide);

  void SetUp() override {
    desktop.workspace.useLoop(desktop.loop);
    RunningApp notes;
    notes.pid = 100;
    notes.bundleIdentifier = "org.notes";
    notes.localizedName = "Notes";
    notes.executablePath = "/usr/bin/notes";
    desktop.workspace.setRunning({notes});
    Element w = desktop.accessibility.addWindow(100, {"AXWindow", "Notes", {}, {}, Rect{0, 25, 800, 600}});
    desktop.accessibility.addChild(w, {"AXButton", "Close", {}, {}, Rect{10, 30, 40, 20}});
  }
  Json handle(const Json& request) { return session->handle(request.dump()); }
  static Json error(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
  }
};

TEST_F(UiTreeRequestTest, ReturnsTheTextOfAGrantedApplication) {
  EXPECT_EQ(handle({{"op", "uiTree"}, {"id", 1}, {"turn", "t"}, {"app", "org.notes"}})["error"],
            error("not-granted", "Notes has no grant in this turn"));
  handle({{"op", "grant"}, {"turn", "t"}, {"app", "org.notes"}});
  Json r = handle({{"op", "uiTree"}, {"id", 2}, {"turn", "t"}, {"app", "Notes"}});
  EXPECT_EQ(r, (Json{{"id", 2},
                     {"ok", true},
                     {"result",
                      {{"text", "[e1] AXWindow \"Notes\" (0,25,800,600)\n  [e2] AXButton \"Close\" (10,30,40,20)"}}}}));
}

TEST_F(UiTreeRequestTest, StopComesBeforeTheMissingApp) {
  handle({{"op", "stop"}, {"turn", "t"}});
  EXPECT_EQ(handle({{"op", "uiTree"}, {"turn", "t"}})["error"],
            error("stopped-by-user", "The person stopped the bot."));
  EXPECT_EQ(handle({{"op", "uiTree"}, {"turn", "u"}})["error"], error("bad-request", "app is missing"));
  EXPECT_EQ(handle({{"op", "uiTree"}})["error"], error("bad-request", "turn is missing"));
}

TEST_F(UiTreeRequestTest, PolicyAllowsLookingAndReadFailuresPassThrough) {
  handle({{"op", "setPolicy"}, {"alwaysAllowed", {"org.notes"}}});
  EXPECT_TRUE(handle({{"op", "uiTree"}, {"turn", "t"}, {"app", "org.notes"}})["ok"]);
  desktop.accessibility.trusted = false;
  EXPECT_EQ(handle({{"op", "uiTree"}, {"turn", "t"}, {"app", "org.notes"}})["error"],
            error("permission-needed", "Accessibility is not allowed for Vellora Computer Use"));
}

}  // namespace
}  // namespace vellora
