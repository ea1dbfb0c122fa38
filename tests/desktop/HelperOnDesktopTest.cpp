// The real helper on the private test desktop, asked by its peer the way
// the host asks: the permission answers come from the desktop itself.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/desktop/DesktopHarness.h"
#include "tests/desktop/HelperFixture.h"

namespace vellora::desktop {
namespace {

using nlohmann::json;

using HelperOnDesktop = HelperOnDesktopTest;

TEST_F(HelperOnDesktop, HelloAndPermissionsReportBothPermissionsGrantedThenTheHelperLeavesCleanly) {
  Helper helper(socket);
  {
    Peer peer(socket);
    json both = {{"accessibility", true}, {"screenRecording", true}};
    EXPECT_EQ(peer.request({{"id", 1}, {"op", "hello"}}),
              json({{"id", 1}, {"ok", true}, {"result", {{"version", 1}, {"permissions", both}}}}));
    EXPECT_EQ(peer.request({{"id", "p"}, {"op", "permissions"}}), json({{"id", "p"}, {"ok", true}, {"result", both}}));
  }
  // With its X and bus connections open, the helper still ends normally
  // once its peer has gone.
  EXPECT_EQ(helper.waitExit(soon()), 0);
}

// The helper keeps the answer by the switch's change signal, which reaches
// it a moment after the switch has turned: each answer follows by a
// deadline.
TEST_F(HelperOnDesktop, AccessibilityAnswerFollowsTheDesktopSwitch) {
  Helper helper(socket);
  Peer peer(socket);
  int id = 0;
  auto follows = [&](bool accessibility) {
    json wanted = {{"accessibility", accessibility}, {"screenRecording", true}};
    for (Deadline deadline = soon(); Clock::now() < deadline;)
      if (peer.request({{"id", ++id}, {"op", "permissions"}})["result"] == wanted) return true;
    return false;
  };
  ASSERT_TRUE(setAccessibilityEnabled(false));
  EXPECT_TRUE(follows(false));
  bool restored = setAccessibilityEnabled(true);
  EXPECT_TRUE(follows(true));
  ASSERT_TRUE(restored);
}

TEST_F(HelperOnDesktop, WithoutTheDesktopTheHelperStillServesWithNeitherPermission) {
  Helper helper(socket, {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
  Peer peer(socket);
  EXPECT_EQ(peer.request({{"id", 1}, {"op", "permissions"}})["result"],
            json({{"accessibility", false}, {"screenRecording", false}}));
}

}  // namespace
}  // namespace vellora::desktop
