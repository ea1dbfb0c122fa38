// Ending a turn forgets what the bot saw in it: the element references of
// its latest tree and the focus watch's records, and only that turn's.
#include <gtest/gtest.h>

#include "tests/unit/input/SessionScene.h"

namespace vellora::testing {
namespace {

class EndTurnTest : public SessionScene {
 public:
  void grantIn(const std::string& turn) {
    ASSERT_EQ(outcome({{"op", "grant"}, {"turn", turn}, {"app", notes.appId}}), "ok");
  }
  std::string pressFirstElement(const std::string& turn) {
    return outcome({{"op", "click"}, {"turn", turn}, {"app", notes.appId}, {"element", "e1"}});
  }
  std::string keyIn(const std::string& turn) {
    return outcome({{"op", "key"}, {"turn", turn}, {"app", notes.appId}, {"keys", "a"}});
  }
};

TEST_F(EndTurnTest, AnOldReferenceNamesNothingInTheNextTurnOfTheSameName) {
  ax.setAction(mainWindow, "AXPress", axstatus::success);
  ASSERT_EQ(outcome({{"op", "uiTree"}, {"app", notes.appId}}), "ok");
  ASSERT_EQ(pressFirstElement("t1"), "ok");
  ASSERT_EQ(outcome({{"op", "endTurn"}}), "ok");
  grantIn("t1");
  ax.clearLog();
  EXPECT_EQ(pressFirstElement("t1"), "bad-request: e1 is not in the latest tree of this turn");
  auto log = ax.log();
  EXPECT_EQ(std::find(log.begin(), log.end(), "action /win/main AXPress"), log.end());
}

TEST_F(EndTurnTest, FocusRecordsGoWithTheTurnAndOtherTurnsKeepTheirs) {
  grantIn("t2");
  ASSERT_EQ(outcome({{"op", "uiTree"}, {"app", notes.appId}}), "ok");
  ASSERT_EQ(outcome({{"op", "uiTree"}, {"turn", "t2"}, {"app", notes.appId}}), "ok");
  ax.focus(notesPid, otherWindow);
  ASSERT_NE(keyIn("t1"), "ok") << "the bot saw the main window, the keys would go to the other";

  ASSERT_EQ(outcome({{"op", "endTurn"}}), "ok");
  EXPECT_FALSE(session->focusWatch()->hasEntry("t1", notesPid));
  EXPECT_TRUE(session->focusWatch()->hasEntry("t2", notesPid));
  grantIn("t1");
  EXPECT_EQ(keyIn("t1"), "ok") << "a stale record of the ended turn refused the key";
  EXPECT_NE(keyIn("t2"), "ok") << "t2 still remembers the main window";
}

}  // namespace
}  // namespace vellora::testing
