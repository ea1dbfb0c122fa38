// The real helper on the private test desktop, asked by its peer the way
// the host asks: the permission answers come from the desktop itself.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/desktop/DesktopHarness.h"

namespace vellora::desktop {
namespace {

using nlohmann::json;

class HelperOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
  }

  TempFolder folder;
  std::string socket = folder / "helper.sock";
};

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

TEST_F(HelperOnDesktop, AccessibilityAnswerFollowsTheDesktopSwitchAtEachRequest) {
  Helper helper(socket);
  Peer peer(socket);
  ASSERT_TRUE(setAccessibilityEnabled(false));
  auto off = peer.request({{"id", 1}, {"op", "permissions"}});
  bool restored = setAccessibilityEnabled(true);
  auto on = peer.request({{"id", 2}, {"op", "permissions"}});
  ASSERT_TRUE(restored);
  EXPECT_EQ(off["result"], json({{"accessibility", false}, {"screenRecording", true}}));
  EXPECT_EQ(on["result"], json({{"accessibility", true}, {"screenRecording", true}}));
}

TEST_F(HelperOnDesktop, WithoutTheDesktopTheHelperStillServesWithNeitherPermission) {
  Helper helper(socket, {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
  Peer peer(socket);
  EXPECT_EQ(peer.request({{"id", 1}, {"op", "permissions"}})["result"],
            json({{"accessibility", false}, {"screenRecording", false}}));
}

}  // namespace
}  // namespace vellora::desktop
