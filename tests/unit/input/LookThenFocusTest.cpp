// What the bot's looks tell the focus watch, through the session: after a
// look at an application (its tree or its screenshot) or at the whole
// screen, a key goes only to the window the bot saw; once the focus moves to
// another window, keys are refused until the bot looks again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/input/SessionScene.h"

namespace vellora::testing {
namespace {

class LookThenFocusTest : public SessionScene {};

const std::string refused =
    "target-changed: the keys would go to another Notes window (\"Other\"), not to the one you last worked in. The "
    "keys were not sent. Take a screenshot, then click in the window you want.";

TEST_F(LookThenFocusTest, AKeyGoesOnlyToTheWindowTheBotLastSaw) {
  // Steps: "tree", "app shot" and "screen shot" are the bot's looks; "key"
  // presses a key (which must go out); "settle" lets the second after an
  // action pass; "move" gives the keyboard focus to Notes' other window.
  static const struct {
    const char* name;
    std::vector<std::string> steps;
    bool keyGoesOut;
  } cases[] = {
      {"tree, then the focus moves", {"tree", "move"}, false},
      {"app screenshot, then the focus moves", {"app shot", "move"}, false},
      {"a key settled, the whole screen seen, then the focus moves", {"key", "settle", "screen shot", "move"}, false},
      {"a key settled, then the focus moves", {"key", "settle", "move"}, false},
      {"the focus moves, then a tree shows the new window", {"tree", "move", "tree"}, true},
      {"the focus moves, then an app screenshot shows it", {"app shot", "move", "app shot"}, true},
      {"the focus moves, then the whole screen shows it", {"key", "settle", "move", "screen shot"}, true},
      {"the focus moves within the second after a key", {"tree", "key", "move"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(outcome({{"op", "endTurn"}}), "ok");
    ASSERT_EQ(outcome({{"op", "grant"}, {"app", notes.appId}}), "ok");
    ax.focus(notesPid, mainWindow);
    for (const std::string& step : c.steps) {
      SCOPED_TRACE(step);
      if (step == "tree") {
        ASSERT_EQ(outcome({{"op", "uiTree"}, {"app", notes.appId}}), "ok");
      } else if (step == "app shot") {
        ASSERT_EQ(outcome({{"op", "screenshot"}, {"app", notes.appId}}), "ok");
      } else if (step == "screen shot") {
        ASSERT_EQ(outcome({{"op", "screenshot"}}), "ok");
      } else if (step == "key") {
        ASSERT_EQ(outcome({{"op", "key"}, {"app", notes.appId}, {"keys", "a"}}), "ok");
      } else if (step == "settle") {
        desktop.loop.advance(1.1);
      } else if (step == "move") {
        ax.focus(notesPid, otherWindow);
      }
    }
    desktop.loop.advance(1.1);  // whatever the last step was, it has settled
    desktop.events.clear();
    EXPECT_EQ(outcome({{"op", "key"}, {"app", notes.appId}, {"keys", "b"}}), c.keyGoesOut ? "ok" : refused);
    EXPECT_EQ(delivered() > 0, c.keyGoesOut);
  }
}

}  // namespace
}  // namespace vellora::testing
