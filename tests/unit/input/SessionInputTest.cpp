// The four input requests end to end on the simulated desktop: the events
// each posts, the element press before any click, the click counts and
// states, the scroll signs and clamp, and the count of running inputs that
// keeps the overlay right on every outcome.
#include <gtest/gtest.h>

#include "input/OwnEventMarker.h"
#include "session/Session.h"
#include "tests/unit/input/InputScene.h"
#include "tests/unit/session/FakePresenter.h"

namespace vellora::testing {
namespace {

// Records like SimEvents and lets a test act right after a given event.
class HookedEvents final : public Events {
 public:
  std::function<void(const SyntheticEvent&)> after;
  std::vector<SyntheticEvent> posted;
  void post(const SyntheticEvent& event) override {
    posted.push_back(event);
    if (after) after(event);
  }
};

class SessionInputTest : public InputScene {
 public:
  HookedEvents events;
  Platform sessionPlatform{desktop.loop,    desktop.loop,    ax,     desktop.windows,  desktop.workspace,
                           desktop.capture, desktop.screens, events, desktop.eventTap, desktop.ui};
  RecordingOverlay overlay;
  RecordingGuide guide;
  std::shared_ptr<Session> session = Session::create(sessionPlatform, overlay, guide);
  std::vector<Json> emitted;
  std::vector<std::string> order;  // "event" / "response", as they left

  Element window = FakeAccessibility::element("/win/main");
  Element button = FakeAccessibility::element("/win/main/ok");

  void SetUp() override {
    session->setEmit([this](const Json& e) {
      emitted.push_back(e);
      order.push_back("event");
    });
    front(notesPid);
    windows({{7, notesPid, {0, 0, 1000, 600}}});
    ax.focus(notesPid, window);
    under(notesPid, window);
    ax.setFrame(window, {0, 0, 1000, 600});
    ax.set(window, axattr::role, std::string("AXWindow"));
    ax.set(window, axattr::children, std::vector<Element>{button});
    ax.set(button, axattr::role, std::string("AXButton"));
    ax.set(button, axattr::title, std::string("OK"));
    ax.setFrame(button, {100, 200, 80, 30});
    ax.set(ax.application(notesPid), axattr::windows, std::vector<Element>{window});
    desktop.capture.setDisplays({{1, {0, 0, 1000, 600}}});
    desktop.capture.setMainDisplay(1);
    desktop.capture.setApplications({{notesPid, notes.appId}});
    ASSERT_TRUE(ok(request({{"op", "grant"}, {"app", notes.appId}})));
  }

  Json request(Json r) {
    if (!r.contains("turn")) r["turn"] = "t1";
    Json response = session->handle(r.dump());
    order.push_back("response");
    desktop.loop.runUntilIdle();
    return response;
  }
  static bool ok(const Json& response) { return response.value("ok", false); }
  static std::string failure(const Json& response) {
    if (ok(response)) return "ok";
    return response["error"]["code"].get<std::string>() + ": " + response["error"]["message"].get<std::string>();
  }
  void screenshot() { ASSERT_TRUE(ok(request({{"op", "screenshot"}}))) << request({{"op", "screenshot"}}); }
  void readTree() { ASSERT_TRUE(ok(request({{"op", "uiTree"}, {"app", notes.appId}}))); }

  // The mouse events posted, as "type@x,y/button#state".
  std::vector<std::string> mouse() {
    std::vector<std::string> out;
    for (const auto& e : events.posted) {
      EXPECT_EQ(e.userData, ownEventMarker);
      if (e.kind != SyntheticEvent::Kind::mouse) continue;
      EXPECT_EQ(e.flags, 0u);
      out.push_back(std::to_string(e.mouseType) + "@" + std::to_string(static_cast<int>(e.point.x)) + "," +
                    std::to_string(static_cast<int>(e.point.y)) + "/" + std::to_string(e.button) + "#" +
                    std::to_string(e.clickState));
    }
    return out;
  }
};

TEST_F(SessionInputTest, AnElementThatPressesPostsNoMouseEventAtAll) {
  readTree();
  ax.setAction(button, "AXPress", axstatus::success);
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"element", "e2"}, {"x", 5}, {"y", 5}})), "ok");
  EXPECT_TRUE(events.posted.empty());
  auto log = ax.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "action /win/main/ok AXPress"), log.end());
  // acted: the window may change for a second.
  EXPECT_TRUE(session->focusWatch()->hasEntry("t1", notesPid));
  EXPECT_EQ(session->focusWatch()->remembered("t1", notesPid), std::nullopt);
  EXPECT_EQ(session->runningInputs(), 0);
}

TEST_F(SessionInputTest, AnElementThatRefusesToPressIsClickedAtItsCentre) {
  readTree();
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"element", "e2"}})), "ok");
  EXPECT_EQ(mouse(), (std::vector<std::string>{"5@140,215/0#0", "1@140,215/0#1", "2@140,215/0#1"}));

  ax.fail(button, axattr::position, axstatus::failure);
  events.posted.clear();
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"element", "e2"}})),
            "failed: the element cannot be pressed");
  EXPECT_TRUE(events.posted.empty());
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"element", "e9"}})),
            "bad-request: e9 is not in the latest tree of this turn");
  EXPECT_EQ(session->runningInputs(), 0);
}

TEST_F(SessionInputTest, AnElementThatIsNotAStringMakesACoordinateClick) {
  readTree();
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"element", 2}})), "bad-request: x is missing");
  screenshot();
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"element", 2}, {"x", 10}, {"y", 20}})), "ok");
  EXPECT_EQ(mouse(), (std::vector<std::string>{"5@10,20/0#0", "1@10,20/0#1", "2@10,20/0#1"}));
}

TEST_F(SessionInputTest, ClickCountsButtonsAndClickStates) {
  screenshot();
  static const struct {
    const char* name;
    Json extra;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain", Json::object(), {"5@30,40/0#0", "1@30,40/0#1", "2@30,40/0#1"}},
      {"count 3 is a single click", {{"count", 3}}, {"5@30,40/0#0", "1@30,40/0#1", "2@30,40/0#1"}},
      {"count as a string", {{"count", "2"}}, {"5@30,40/0#0", "1@30,40/0#1", "2@30,40/0#1"}},
      {"double", {{"count", 2}}, {"5@30,40/0#0", "1@30,40/0#1", "2@30,40/0#1", "1@30,40/0#2", "2@30,40/0#2"}},
      {"double written as a float",
       {{"count", 2.0}},
       {"5@30,40/0#0", "1@30,40/0#1", "2@30,40/0#1", "1@30,40/0#2", "2@30,40/0#2"}},
      {"count 2.5 is a single click", {{"count", 2.5}}, {"5@30,40/0#0", "1@30,40/0#1", "2@30,40/0#1"}},
      {"count true is a single click", {{"count", true}}, {"5@30,40/0#0", "1@30,40/0#1", "2@30,40/0#1"}},
      {"booleans are coordinates 1 and 0", {{"x", true}, {"y", false}}, {"5@1,0/0#0", "1@1,0/0#1", "2@1,0/0#1"}},
      {"right double",
       {{"count", 2}, {"button", "right"}},
       {"5@30,40/1#0", "3@30,40/1#1", "4@30,40/1#1", "3@30,40/1#2", "4@30,40/1#2"}},
      {"other buttons are left", {{"button", "middle"}}, {"5@30,40/0#0", "1@30,40/0#1", "2@30,40/0#1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.posted.clear();
    Json r{{"op", "click"}, {"app", notes.appId}, {"x", 30}, {"y", 40}};
    r.update(c.extra);
    EXPECT_EQ(failure(request(r)), "ok");
    EXPECT_EQ(mouse(), c.expected);
  }
}

TEST_F(SessionInputTest, CoordinatesBeforeAScreenshotFailAfterTheOverlayWasShownAndCounted) {
  int peak = 0;
  events.after = [&](const SyntheticEvent&) { peak = std::max(peak, session->runningInputs()); };
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"x", 1}, {"y", 2}})),
            "bad-request: take a screenshot in this turn before using coordinates");
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"show org.example.Notes", "show org.example.Notes"}));
  EXPECT_EQ(session->runningInputs(), 0);
  EXPECT_TRUE(session->isDriving());
  EXPECT_TRUE(events.posted.empty());
  // The idle answer may now hide the overlay.
  ASSERT_TRUE(overlay.onIdle);
  EXPECT_TRUE(overlay.onIdle());
}

TEST_F(SessionInputTest, TheCountStaysBalancedOnEveryFailure) {
  static const struct {
    const char* name;
    Json request;
    std::function<void(SessionInputTest&)> scene;
    const char* expected;
  } cases[] = {
      {"unknown key", {{"op", "key"}, {"keys", "cmd+foo"}}, nullptr, "bad-request: unknown key foo"},
      {"missing text", {{"op", "type"}}, nullptr, "bad-request: text is missing"},
      {"another app in front",
       {{"op", "key"}, {"keys", "a"}},
       [](SessionInputTest& t) { t.front(mailPid, "org.example.Mail", "Mail"); },
       "target-changed: Mail is in front, not Notes"},
      {"no permission",
       {{"op", "type"}, {"text", "x"}},
       [](SessionInputTest& t) { t.ax.trusted = false; },
       "permission-needed: Accessibility is not allowed for Vellora Computer Use"},
      {"scroll over another app",
       {{"op", "scroll"}, {"x", 1}, {"y", 1}, {"dy", 3}},
       [](SessionInputTest& t) { t.under(mailPid); },
       "target-changed: another app is at that point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    screenshot();
    ax.trusted = true;
    if (c.scene) c.scene(*this);
    Json r = c.request;
    r["app"] = notes.appId;
    EXPECT_EQ(failure(request(r)), c.expected);
    EXPECT_EQ(session->runningInputs(), 0);
  }
}

TEST_F(SessionInputTest, FailuresBeforeDrivingCountNothingAndShowNothing) {
  ASSERT_TRUE(ok(request({{"op", "setPolicy"}, {"alwaysAllowed", {"org.example.Mail"}}})));
  desktop.workspace.addRunning(running(mailPid, "org.example.Mail", "Mail", false));
  static const struct {
    const char* name;
    Json request;
    const char* expected;
  } cases[] = {
      {"always allowed is not a grant",
       {{"op", "click"}, {"turn", "t1"}, {"app", "org.example.Mail"}},
       "not-granted: Mail has no grant in this turn"},
      {"the whole computer",
       {{"op", "key"}, {"turn", "t1"}, {"app", "whole-computer"}},
       "bad-request: name the app this action is for"},
      {"no turn", {{"op", "scroll"}, {"turn", ""}, {"app", "org.example.Notes"}}, "bad-request: turn is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(request(c.request)), c.expected);
  }
  EXPECT_TRUE(overlay.calls.empty());
  EXPECT_FALSE(session->isDriving());
  EXPECT_EQ(session->runningInputs(), 0);
}

TEST_F(SessionInputTest, AWindowThatNamesNoWindowIsRefusedBeforeAnythingIsCounted) {
  const std::string refused =
      "bad-request: window is not a window number: give a whole number from 0 to 4294967295, or leave it out";
  static const struct {
    const char* window;  // the JSON text of "window"
    bool refused;
    const char* served;  // the outcome when not refused
  } cases[] = {
      {"7", false, "ok"},
      {"7.0", false, "ok"},
      {"null", false, "ok"},
      {"8", false, "target-changed: the named window is not in front"},
      {"4294967295", false, "target-changed: the named window is not in front"},
      // 2^32 + 7 once wrapped to window 7.
      {"4294967303", true, nullptr},
      {"-1", true, nullptr},
      {"7.5", true, nullptr},
      // Doubles beyond 32 bits once dropped the restriction altogether.
      {"1e300", true, nullptr},
      {"4294967296.0", true, nullptr},
      {"\"7\"", true, nullptr},
      {"true", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    overlay.calls.clear();
    events.posted.clear();
    std::string line =
        R"({"op":"key","turn":"t1","app":")" + notes.appId + R"(","keys":"a","window":)" + c.window + "}";
    Json response = session->handle(line);
    desktop.loop.runUntilIdle();
    if (c.refused) {
      EXPECT_EQ(failure(response), refused);
      EXPECT_TRUE(overlay.calls.empty());
      EXPECT_TRUE(events.posted.empty());
    } else {
      EXPECT_EQ(failure(response), c.served);
      EXPECT_FALSE(overlay.calls.empty());
    }
    EXPECT_EQ(session->runningInputs(), 0);
  }
}

TEST_F(SessionInputTest, AStopDuringADoubleClickEndsAfterTheFirstPairWithTheEventFirst) {
  screenshot();
  events.after = [this](const SyntheticEvent& e) {
    if (e.mouseType == mouse::leftUp && e.clickState == 1) session->stopFromPerson("escape");
  };
  order.clear();
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"x", 3}, {"y", 4}, {"count", 2}})),
            "stopped-by-user: The person stopped the bot.");
  EXPECT_EQ(mouse(), (std::vector<std::string>{"5@3,4/0#0", "1@3,4/0#1", "2@3,4/0#1"}));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], (Json{{"event", "stopped"}, {"turn", "t1"}, {"by", "escape"}}));
  EXPECT_EQ(order, (std::vector<std::string>{"event", "response"}));
  EXPECT_EQ(session->runningInputs(), 0);
  EXPECT_EQ(failure(request({{"op", "key"}, {"app", notes.appId}, {"keys", "a"}})),
            "stopped-by-user: The person stopped the bot.");
}

TEST_F(SessionInputTest, KeysPostTheParsedFlagsAndCommandNeedsNoWindow) {
  ax.fail(ax.application(notesPid), axattr::focusedWindow, axstatus::noValue);
  EXPECT_EQ(failure(request({{"op", "key"}, {"app", notes.appId}, {"keys", "ctrl+a"}})),
            "target-changed: Notes has no window that can take the keys; it may have closed. The keys were not sent. "
            "Take a screenshot to see what changed.");
  EXPECT_TRUE(events.posted.empty());
  EXPECT_EQ(failure(request({{"op", "key"}, {"app", notes.appId}, {"keys", "cmd+shift+t"}})), "ok");
  ASSERT_EQ(events.posted.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& e = events.posted[i];
    EXPECT_EQ(e.kind, SyntheticEvent::Kind::key);
    EXPECT_EQ(e.keyCode, 17);
    EXPECT_EQ(e.keyDown, i == 0);
    EXPECT_EQ(e.flags, 0x00120000u);
    EXPECT_TRUE(e.unicode.empty());
    EXPECT_EQ(e.userData, ownEventMarker);
  }
  EXPECT_TRUE(session->focusWatch()->hasEntry("t1", notesPid));
}

TEST_F(SessionInputTest, ScrollNegatesAndSaturatesBothWheels) {
  screenshot();
  static const struct {
    const char* name;
    Json dx, dy;
    std::int32_t wheel2, wheel1;
  } cases[] = {
      {"down 120", nullptr, 120, 0, -120},
      {"right 7, up 9", 7, -9, -7, 9},
      {"beyond 32 bits", 0, 5000000000LL, 0, -2147483648},
      {"the most negative integer", 0, std::numeric_limits<std::int64_t>::min(), 0, 2147483647},
      {"exactly 2^31", 0, 2147483648LL, 0, -2147483648},
      {"exactly -2^31", 0, -2147483648LL, 0, 2147483647},
      {"a fraction is 0", 2.5, 3.0, 0, -3},
      {"not a number", "5", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.posted.clear();
    Json r{{"op", "scroll"}, {"app", notes.appId}, {"x", 50}, {"y", 60}};
    if (!c.dx.is_null()) r["dx"] = c.dx;
    if (!c.dy.is_null()) r["dy"] = c.dy;
    EXPECT_EQ(failure(request(r)), "ok");
    EXPECT_EQ(mouse(), (std::vector<std::string>{"5@50,60/0#0"}));
    ASSERT_EQ(events.posted.size(), 2u);
    const auto& wheel = events.posted[1];
    EXPECT_EQ(wheel.kind, SyntheticEvent::Kind::scroll);
    EXPECT_EQ(wheel.wheel1, c.wheel1);
    EXPECT_EQ(wheel.wheel2, c.wheel2);
    EXPECT_EQ(wheel.flags, 0u);
  }
  // Scrolling is no action for the focus watch.
  EXPECT_FALSE(session->focusWatch()->hasEntry("t1", notesPid));
}

TEST_F(SessionInputTest, TypeTypesTheTextAndTheMoveWaitsBeforeTheProbe) {
  EXPECT_EQ(failure(request({{"op", "type"}, {"app", notes.appId}, {"text", "héllo"}})), "ok");
  ASSERT_EQ(events.posted.size(), 2u);
  EXPECT_EQ(events.posted[0].unicode, u"héllo");
  // Typing is no action for the focus watch, but its check records the
  // window.
  EXPECT_EQ(session->focusWatch()->remembered("t1", notesPid), window);

  screenshot();
  double movedAt = -1;
  events.after = [&](const SyntheticEvent& e) {
    if (e.mouseType == mouse::moved) movedAt = desktop.loop.now();
  };
  double probedAt = -1;
  ax.onSet = nullptr;
  ax.clearLog();
  EXPECT_EQ(failure(request({{"op", "click"}, {"app", notes.appId}, {"x", 1}, {"y", 1}})), "ok");
  probedAt = desktop.loop.now();
  EXPECT_NEAR(probedAt - movedAt, 0.03, 1e-9);
}

}  // namespace
}  // namespace vellora::testing
