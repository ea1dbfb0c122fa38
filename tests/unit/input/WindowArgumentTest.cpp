// Input requests that name a window: the window restriction holds for every
// request, so input aimed at one window of an application never lands in
// the application's other window.
#include <gtest/gtest.h>

#include "tests/unit/input/SessionScene.h"

namespace vellora::testing {
namespace {

class WindowArgumentTest : public SessionScene {};

TEST_F(WindowArgumentTest, EveryRequestKeepsToTheWindowItNames) {
  static const struct {
    const char* name;
    Json request;
    const char* expected;
    bool posts;
  } cases[] = {
      {"click in the named front window", {{"op", "click"}, {"window", 7}, {"x", 100}, {"y", 100}}, "ok", true},
      {"click where the named window is covered",
       {{"op", "click"}, {"window", 8}, {"x", 100}, {"y", 100}},
       "target-changed: another Notes window is at that point",
       false},
      {"click naming a window that is not on screen",
       {{"op", "click"}, {"window", 9}, {"x", 100}, {"y", 100}},
       "target-changed: another Notes window is at that point",
       false},
      {"scroll in the named front window",
       {{"op", "scroll"}, {"window", 7}, {"x", 100}, {"y", 100}, {"dy", 3}},
       "ok",
       true},
      {"scroll where the named window is covered",
       {{"op", "scroll"}, {"window", 8}, {"x", 100}, {"y", 100}, {"dy", 3}},
       "target-changed: another Notes window is at that point",
       false},
      {"key to the named front window", {{"op", "key"}, {"window", 7}, {"keys", "a"}}, "ok", true},
      {"key to a named window behind",
       {{"op", "key"}, {"window", 8}, {"keys", "a"}},
       "target-changed: the named window is not in front",
       false},
      {"shortcut to a named window behind",
       {{"op", "key"}, {"window", 8}, {"keys", "cmd+s"}},
       "target-changed: the named window is not in front",
       false},
      {"typing into a named window behind",
       {{"op", "type"}, {"window", 8}, {"text", "hello"}},
       "target-changed: the named window is not in front",
       false},
      // Dropping it would send the key without the restriction asked for.
      {"a window that is not a number is refused",
       {{"op", "key"}, {"window", "8"}, {"keys", "a"}},
       "bad-request: window is not a window number: give a whole number from 0 to 4294967295, or leave it out",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.events.clear();
    ASSERT_EQ(outcome({{"op", "screenshot"}}), "ok");
    Json request = c.request;
    request["app"] = notes.appId;
    EXPECT_EQ(outcome(request), c.expected);
    EXPECT_EQ(delivered() > 0, c.posts);
  }
}

TEST_F(WindowArgumentTest, ARequestNamingAWindowBehindRaisesIt) {
  ax.clearLog();
  outcome({{"op", "key"}, {"app", notes.appId}, {"window", 8}, {"keys", "a"}});
  auto log = ax.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "action /win/other AXRaise"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "action /win/main AXRaise"), log.end());
}

}  // namespace
}  // namespace vellora::testing
