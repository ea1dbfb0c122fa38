// Turns, grants and stopping, through Session::handle and the session's turn
// operations on the simulated desktop.
#include <gtest/gtest.h>

#include "platform/sim/SimDesktop.h"
#include "session/Session.h"
#include "tests/unit/session/FakePresenter.h"
#include "wire/HelperError.h"

namespace vellora {
namespace {

RunningApp running(pid_t pid, std::string id, std::string name) {
  RunningApp a;
  a.pid = pid;
  a.bundleIdentifier = std::move(id);
  a.localizedName = std::move(name);
  return a;
}

class TurnsTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  testing::RecordingOverlay overlay;
  testing::RecordingGuide guide;
  std::shared_ptr<Session> session;
  std::vector<Json> wire;  // events and responses in the order they left

  void SetUp() override {
    desktop.workspace.useLoop(desktop.loop);
    desktop.workspace.setRunning({running(10, "org.calc", "Calculator"), running(11, "org.edit", "Editor")});
    fresh();
  }
  void fresh() {
    session = Session::create(platform, overlay, guide);
    session->setEmit([this](const Json& e) { wire.push_back(e); });
  }
  Json handle(const std::string& line) {
    Json r = session->handle(line);
    wire.push_back(r);
    return r;
  }
  // "ok" or "code: message".
  std::string outcome(const std::function<void()>& f) {
    try {
      f();
    } catch (const HelperError& e) {
      return e.code() + ": " + e.message();
    }
    return "ok";
  }
  std::string granted(const std::string& turn, const std::string& app, bool readOnly) {
    return outcome([&] { session->grantedApp(turn, app, readOnly ? Session::Use::look : Session::Use::drive); });
  }
  static Json stopped(const std::string& turn, const std::string& by) {
    return Json{{"event", "stopped"}, {"turn", turn}, {"by", by}};
  }
  void drive(const std::string& turn, const std::string& app = "org.calc") {
    session->startDriving(turn, ResolvedApp{app, app, 10}, std::nullopt);
  }
};

TEST_F(TurnsTest, GrantsPolicyAndReadOnlyDecideWhoMayBeLookedAtOrDriven) {
  static const struct {
    const char* what;
    std::vector<const char*> setup;
    const char* app;
    bool readOnly;
    const char* expected;
  } cases[] = {
      {"nothing granted", {}, "Calculator", true, "not-granted: Calculator has no grant in this turn"},
      {"granted by name, acted on by identifier",
       {R"({"op":"grant","turn":"t","app":"Calculator"})"},
       "org.calc",
       false,
       "ok"},
      {"another app's grant",
       {R"({"op":"grant","turn":"t","app":"Calculator"})"},
       "Editor",
       false,
       "not-granted: Editor has no grant in this turn"},
      {"granted in another turn",
       {R"({"op":"grant","turn":"u","app":"Editor"})"},
       "Editor",
       true,
       "not-granted: Editor has no grant in this turn"},
      {"whole computer granted", {R"({"op":"grant","turn":"t","app":"whole-computer"})"}, "Editor", false, "ok"},
      {"always allowed, looking", {R"({"op":"setPolicy","alwaysAllowed":["org.edit"]})"}, "Editor", true, "ok"},
      {"always allowed, acting",
       {R"({"op":"setPolicy","alwaysAllowed":["org.edit"]})"},
       "Editor",
       false,
       "not-granted: Editor has no grant in this turn"},
      {"always allowed holds identifiers, not names",
       {R"({"op":"setPolicy","alwaysAllowed":["Editor"]})"},
       "Editor",
       true,
       "not-granted: Editor has no grant in this turn"},
      {"screen control, acting", {R"({"op":"setPolicy","screenControl":true})"}, "Editor", false, "ok"},
      {"whole computer is no app",
       {R"({"op":"setPolicy","screenControl":true})"},
       "whole-computer",
       true,
       "bad-request: name the app this action is for"},
      {"unknown app",
       {R"({"op":"setPolicy","screenControl":true})"},
       "Nope",
       true,
       "app-not-found: No app matches Nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    for (const char* line : c.setup) ASSERT_EQ(handle(line)["ok"], true) << line;
    EXPECT_EQ(granted("t", c.app, c.readOnly), c.expected);
  }
}

TEST_F(TurnsTest, TheWholeScreenNeedsAnyAllowInTheTurn) {
  desktop.capture.setDisplays({{1, {0, 0, 800, 600}}});
  const Json refused = {{"code", "not-granted"}, {"message", "the whole screen needs an Allow in this turn"}};
  static const char* const wholeScreen[] = {
      R"({"op":"screenshot","turn":"t"})",
      R"({"op":"screenshot","turn":"t","app":"whole-computer"})",
      R"({"op":"screenshot","turn":"t","app":7})",
  };
  for (const char* line : wholeScreen) {
    SCOPED_TRACE(line);
    EXPECT_EQ(handle(line)["error"], refused);
  }
  // An Allow of any one application opens the whole screen in that turn only.
  handle(R"({"op":"grant","turn":"t","app":"Editor"})");
  for (const char* line : wholeScreen) {
    SCOPED_TRACE(line);
    Json r = handle(line);
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_TRUE(r["result"].contains("image"));
  }
  EXPECT_EQ(handle(R"({"op":"screenshot","turn":"u"})")["error"], refused);
  handle(R"({"op":"setPolicy","screenControl":true})");
  EXPECT_EQ(handle(R"({"op":"screenshot","turn":"u"})")["ok"], true);
  // An empty app word names no app; it is not the whole screen.
  EXPECT_EQ(handle(R"({"op":"screenshot","turn":"u","app":""})")["error"],
            (Json{{"code", "app-not-found"}, {"message", "No app matches "}}));
  handle(R"({"op":"stop","turn":"t"})");
  EXPECT_EQ(handle(R"({"op":"screenshot","turn":"t"})")["error"],
            (Json{{"code", "stopped-by-user"}, {"message", "The person stopped the bot."}}));
}

TEST_F(TurnsTest, GrantAnswersTheResolutionAndKeepsOneEntryPerApp) {
  EXPECT_EQ(handle(R"({"op":"grant","id":1,"turn":"t","app":"Calculator"})"),
            (Json{{"id", 1}, {"ok", true}, {"result", {{"appId", "org.calc"}, {"name", "Calculator"}}}}));
  handle(R"({"op":"grant","turn":"t","app":"org.calc"})");
  EXPECT_EQ(session->grantsOf("t"), (std::set<std::string>{"org.calc"}));
  EXPECT_EQ(handle(R"({"op":"grant","turn":"t","app":"whole-computer"})")["result"],
            (Json{{"appId", "whole-computer"}, {"name", "this computer"}}));
  // A failed resolution grants nothing.
  EXPECT_EQ(handle(R"({"op":"grant","turn":"v","app":"calculator"})")["error"],
            (Json{{"code", "app-not-found"}, {"message", "No app matches calculator"}}));
  EXPECT_TRUE(session->grantsOf("v").empty());
  EXPECT_EQ(handle(R"({"op":"resolveApp","app":"Editor"})")["result"],
            (Json{{"appId", "org.edit"}, {"name", "Editor"}}));
}

TEST_F(TurnsTest, TurningScreenControlOffWithdrawsOnlyWholeComputerGrants) {
  handle(R"({"op":"grant","turn":"t1","app":"whole-computer"})");
  handle(R"({"op":"grant","turn":"t1","app":"Calculator"})");
  handle(R"({"op":"grant","turn":"t2","app":"whole-computer"})");
  // Off while already off withdraws nothing.
  handle(R"({"op":"setPolicy"})");
  EXPECT_EQ(session->grantsOf("t2"), (std::set<std::string>{"whole-computer"}));

  handle(R"({"op":"setPolicy","screenControl":true})");
  handle(R"({"op":"setPolicy","screenControl":true})");
  EXPECT_EQ(session->grantsOf("t1"), (std::set<std::string>{"org.calc", "whole-computer"}));
  EXPECT_EQ(granted("t3", "Editor", false), "ok");

  handle(R"({"op":"setPolicy","screenControl":false})");
  EXPECT_EQ(session->grantsOf("t1"), (std::set<std::string>{"org.calc"}));
  EXPECT_TRUE(session->grantsOf("t2").empty());
  EXPECT_EQ(granted("t1", "Calculator", false), "ok");
  EXPECT_EQ(granted("t1", "Editor", false), "not-granted: Editor has no grant in this turn");
  EXPECT_EQ(granted("t3", "Editor", true), "not-granted: Editor has no grant in this turn");
}

TEST_F(TurnsTest, AGrantedInstalledAppIsStartedOnlyAfterTheGrantCheck) {
  desktop.workspace.install(
      "/Applications/Maps.app",
      {"com.apple.Maps", std::nullopt, sim::SimWorkspace::Launch{running(20, "com.apple.Maps", "Maps"), 1.5}});
  EXPECT_EQ(granted("t", "Maps", true), "not-granted: Maps has no grant in this turn");
  EXPECT_TRUE(desktop.workspace.openedApplications().empty());

  handle(R"({"op":"grant","turn":"t","app":"Maps"})");
  EXPECT_EQ(session->grantsOf("t"), (std::set<std::string>{"com.apple.Maps"}));
  ResolvedApp r = session->grantedApp("t", "Maps", Session::Use::drive);
  EXPECT_EQ(r, (ResolvedApp{"com.apple.Maps", "Maps", 20}));
  EXPECT_EQ(desktop.workspace.openedApplications(), std::vector<std::string>{"/Applications/Maps.app"});
  EXPECT_GE(desktop.loop.now(), 1.5);
}

TEST_F(TurnsTest, StoppingAnUnknownTurnMarksItAndTellsThePeerFirst) {
  handle(R"({"op":"grant","turn":"t","app":"Calculator"})");
  wire.clear();
  handle(R"({"op":"stop","id":4,"turn":"t"})");
  handle(R"({"op":"stop","id":5,"turn":"never-seen"})");
  handle(R"({"op":"stop","id":6,"turn":"t"})");
  ASSERT_EQ(wire.size(), 6u);
  EXPECT_EQ(wire[0], stopped("t", "app"));
  EXPECT_EQ(wire[1], (Json{{"id", 4}, {"ok", true}, {"result", Json::object()}}));
  EXPECT_EQ(wire[2], stopped("never-seen", "app"));
  EXPECT_EQ(wire[4], stopped("t", "app"));  // already stopped: told again
  EXPECT_TRUE(session->isStopped("never-seen"));
  // A stopped turn keeps its grants but refuses to drive.
  EXPECT_EQ(session->grantsOf("t"), (std::set<std::string>{"org.calc"}));
  EXPECT_EQ(outcome([&] { drive("t"); }), "stopped-by-user: The person stopped the bot.");
  EXPECT_FALSE(session->isDriving());
  EXPECT_EQ(session->runningInputs(), 0);
  desktop.loop.runUntilIdle();
  EXPECT_TRUE(overlay.calls.empty());
}

TEST_F(TurnsTest, OnePressStopsEveryTurnDrivingAtThatMoment) {
  drive("t1");
  drive("t2");
  handle(R"({"op":"grant","turn":"t3","app":"Calculator"})");
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"show org.calc", "show org.calc"}));
  wire.clear();

  session->stopFromPerson("escape");
  EXPECT_EQ(wire, (std::vector<Json>{stopped("t1", "escape"), stopped("t2", "escape")}));
  EXPECT_TRUE(session->isStopped("t1"));
  EXPECT_TRUE(session->isStopped("t2"));
  EXPECT_FALSE(session->isStopped("t3"));
  EXPECT_FALSE(session->isDriving());
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay.calls.back(), "hide");
  EXPECT_EQ(overlay.calls.size(), 3u);

  // Nothing driving: a press tells nobody and hides nothing.
  session->stopFromPerson("escape");
  desktop.loop.runUntilIdle();
  EXPECT_EQ(wire.size(), 2u);
  EXPECT_EQ(overlay.calls.size(), 3u);
}

TEST_F(TurnsTest, EndTurnForgetsEverythingOfTheTurnAndOnlyThatTurn) {
  handle(R"({"op":"grant","turn":"t","app":"Calculator"})");
  handle(R"({"op":"grant","turn":"u","app":"Editor"})");
  drive("t");
  drive("u");
  handle(R"({"op":"stop","turn":"t"})");
  EXPECT_EQ(handle(R"({"op":"endTurn","turn":"t","id":3})"),
            (Json{{"id", 3}, {"ok", true}, {"result", Json::object()}}));
  EXPECT_TRUE(session->grantsOf("t").empty());
  EXPECT_FALSE(session->isStopped("t"));
  EXPECT_EQ(granted("t", "Calculator", true), "not-granted: Calculator has no grant in this turn");
  EXPECT_EQ(session->grantsOf("u"), (std::set<std::string>{"org.edit"}));
  EXPECT_TRUE(session->isDriving());  // u still drives: no hide yet
  desktop.loop.runUntilIdle();
  EXPECT_EQ(std::count(overlay.calls.begin(), overlay.calls.end(), "hide"), 0);

  handle(R"({"op":"endTurn","turn":"u"})");
  EXPECT_FALSE(session->isDriving());
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay.calls.back(), "hide");
  // The same name starts afresh.
  EXPECT_EQ(outcome([&] { drive("t"); }), "ok");
  // Ending a turn that is not driving leaves the overlay alone.
  overlay.calls.clear();
  handle(R"({"op":"endTurn","turn":"never-seen"})");
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"show org.calc"}));
}

TEST_F(TurnsTest, DisconnectForgetsTurnsButKeepsThePolicy) {
  handle(R"({"op":"setPolicy","alwaysAllowed":["org.edit"],"screenControl":true})");
  handle(R"({"op":"grant","turn":"t","app":"Calculator"})");
  handle(R"({"op":"stop","turn":"s"})");
  drive("t");
  session->endAll();
  EXPECT_TRUE(session->grantsOf("t").empty());
  EXPECT_FALSE(session->isStopped("s"));
  EXPECT_FALSE(session->isDriving());
  EXPECT_EQ(session->alwaysAllowed(), (std::set<std::string>{"org.edit"}));
  EXPECT_TRUE(session->screenControl());
  EXPECT_EQ(session->runningInputs(), 1);
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"hide"}));
}

TEST_F(TurnsTest, OverlayWorkIsQueuedInCallOrderAndRechecksDriving) {
  drive("t", "org.calc");
  EXPECT_TRUE(overlay.calls.empty());  // nothing on the calling thread
  session->showOverlay(ResolvedApp{"org.edit", "Editor", 11}, 7u);
  session->stopDriving();
  drive("u", "org.other");
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"show org.calc", "show org.edit", "hide", "show org.other"}));

  // Shown work queued while driving, run after the turn ended: not shown.
  overlay.calls.clear();
  session->showOverlay(ResolvedApp{"org.calc", "Calculator", 10}, std::nullopt);
  handle(R"({"op":"endTurn","turn":"t"})");
  handle(R"({"op":"endTurn","turn":"u"})");
  desktop.loop.runUntilIdle();
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"hide"}));
}

TEST_F(TurnsTest, TheOverlaysStopAndIdleHooksReachTheSessionWeakly) {
  drive("t");
  desktop.loop.runUntilIdle();
  ASSERT_TRUE(overlay.onStop && overlay.onIdle);
  // An input is still counted as running: not idle, driving stays.
  EXPECT_FALSE(overlay.onIdle());
  EXPECT_TRUE(session->isDriving());

  overlay.onStop();
  EXPECT_EQ(wire.back(), stopped("t", "stop-pill"));
  EXPECT_TRUE(session->isStopped("t"));

  std::size_t sent = wire.size();
  session.reset();
  EXPECT_TRUE(overlay.onIdle());
  overlay.onStop();
  EXPECT_EQ(wire.size(), sent);
}

}  // namespace
}  // namespace vellora
