// The "screenshot" request end to end through the session: which grant it
// needs, which capture it makes, and how its transform lives with the turn.
#include <gtest/gtest.h>

#include "session/Session.h"
#include "tests/unit/capture/CaptureScene.h"
#include "tests/unit/session/FakePresenter.h"
#include "wire/HelperError.h"

namespace vellora {
namespace {

constexpr pid_t notes = 501;
constexpr pid_t mail = 502;

class ScreenshotRequestTest : public testing::CaptureScene {
 protected:
  testing::RecordingOverlay overlay;
  testing::RecordingGuide guide;
  std::shared_ptr<Session> session = Session::create(platform, overlay, guide);

  void SetUp() override {
    lay({{1, {0, 0, 1512, 982}}}, {{notes, "com.example.notes"}, {mail, "com.example.mail"}},
        {{10, notes, {100, 100, 400, 300}, 0xFF00FF00}, {20, mail, {600, 200, 300, 300}, 0xFFFF0000}});
  }
  Json handle(const Json& request) { return session->handle(request.dump()); }
  static Json error(const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
  }
};

TEST_F(ScreenshotRequestTest, WholeScreenNeedsSomeGrantInTheTurn) {
  for (Json request :
       {Json{{"op", "screenshot"}, {"turn", "t"}}, Json{{"op", "screenshot"}, {"turn", "t"}, {"app", "whole-computer"}},
        Json{{"op", "screenshot"}, {"turn", "t"}, {"app", 5}}}) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(handle(request)["error"], error("not-granted", "the whole screen needs an Allow in this turn"));
  }
  EXPECT_TRUE(handle({{"op", "grant"}, {"turn", "t"}, {"app", "com.example.mail"}})["ok"]);
  Json r = handle({{"op", "screenshot"}, {"turn", "t"}, {"app", "whole-computer"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["result"]["width"], 1512);
  EXPECT_EQ(r["result"]["height"], 982);
  EXPECT_EQ(r["result"].size(), 3u);
  EXPECT_EQ(desktop.capture.filters().back().kind, ContentFilter::Kind::excludingApplications);
}

TEST_F(ScreenshotRequestTest, AppScreenshotNeedsItsGrantOrThePolicy) {
  Json request{{"op", "screenshot"}, {"turn", "t"}, {"app", "com.example.notes"}};
  EXPECT_EQ(handle(request)["error"], error("not-granted", "com.example.notes has no grant in this turn"));
  handle({{"op", "setPolicy"}, {"alwaysAllowed", {"com.example.notes"}}});
  Json r = handle(request);
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["result"]["width"], 400);
  EXPECT_EQ(r["result"]["height"], 300);
  EXPECT_TRUE(near(decoded(r["result"]), 200, 150, 0x00FF00));
  EXPECT_EQ(session->capture().screenPoint("t", 10, 20), (Point{110, 120}));
}

TEST_F(ScreenshotRequestTest, StoppedTurnRefusesBeforeAnythingElse) {
  handle({{"op", "stop"}, {"turn", "t"}});
  EXPECT_EQ(handle({{"op", "screenshot"}, {"turn", "t"}, {"app", "nothing-like-it"}})["error"],
            error("stopped-by-user", "The person stopped the bot."));
  EXPECT_EQ(handle({{"op", "screenshot"}})["error"], error("bad-request", "turn is missing"));
}

TEST_F(ScreenshotRequestTest, EndingTheTurnForgetsItsTransform) {
  handle({{"op", "grant"}, {"turn", "t"}, {"app", "com.example.notes"}});
  ASSERT_TRUE(handle({{"op", "screenshot"}, {"turn", "t"}, {"app", "com.example.notes"}})["ok"]);
  EXPECT_EQ(session->capture().screenPoint("t", 0, 0), (Point{100, 100}));
  handle({{"op", "endTurn"}, {"turn", "t"}});
  EXPECT_THROW(session->capture().screenPoint("t", 0, 0), HelperError);
}

TEST_F(ScreenshotRequestTest, CaptureServiceErrorsReachThePeerWithTheirOwnText) {
  handle({{"op", "setPolicy"}, {"screenControl", true}});
  desktop.capture.failCapture("the display is asleep");
  EXPECT_EQ(handle({{"op", "screenshot"}, {"turn", "t"}})["error"], error("failed", "the display is asleep"));
  desktop.capture.allowed = false;
  EXPECT_EQ(handle({{"op", "screenshot"}, {"turn", "t"}})["error"],
            error("permission-needed", "Screen Recording is not allowed for Vellora"));
}

}  // namespace
}  // namespace vellora
