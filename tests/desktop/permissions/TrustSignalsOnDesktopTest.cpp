// The accessibility answer follows the desktop's switch while it is kept by
// the buses' change signals: in the backend, through the helper's "hello"
// and "permissions" answers, and after the connections the signals come on
// have closed. Once the watch stands, asking costs no bus call.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Accessibility.h"
#include "platform/ScreenCapture.h"
#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Desktop.h"
#include "tests/desktop/DesktopHarness.h"

namespace vellora::x11 {
namespace {

using desktop::soon;

bool waitFor(const std::function<bool()>& condition) {
  auto deadline = soon();
  while (desktop::Clock::now() < deadline)
    if (condition()) return true;
  return condition();
}

// The answer no longer costs a bus call: many answers in a row send none.
// Nothing else in this process talks to the buses meanwhile.
bool watched(Accessibility& accessibility) {
  return waitFor([&] {
    std::uint64_t before = callStats().calls;
    for (int i = 0; i < 100; ++i) accessibility.isProcessTrusted();
    return callStats().calls == before;
  });
}

class TrustSignalsOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop::onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
    ASSERT_TRUE(desktop::setAccessibilityEnabled(true));
    x11 = X11Desktop::create();
  }
  void TearDown() override {
    if (desktop::onDesktop()) desktop::setAccessibilityEnabled(true);
  }

  // Turns the switch each way and back; the answer follows each time, and
  // is kept again once it has.
  void followsBothWays() {
    Accessibility& ax = x11->platform().accessibility;
    for (bool on : {false, true, false, true}) {
      ASSERT_TRUE(desktop::setAccessibilityEnabled(on));
      EXPECT_TRUE(waitFor([&] { return ax.isProcessTrusted() == on; })) << "switched " << (on ? "on" : "off");
      EXPECT_TRUE(watched(ax)) << "still asking after the switch went " << (on ? "on" : "off");
      EXPECT_EQ(ax.isProcessTrusted(), on);
    }
  }

  std::unique_ptr<X11Desktop> x11;
};

TEST_F(TrustSignalsOnDesktop, TheAnswerIsRightFirstThenKeptAndFollowsTheSwitch) {
  Accessibility& ax = x11->platform().accessibility;
  EXPECT_TRUE(ax.isProcessTrusted()) << "the first answer is asked for";
  EXPECT_TRUE(watched(ax));
  // Another thread asks all along, reading what the signals write.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) ax.isProcessTrusted();
  });
  followsBothWays();
  done = true;
  reader.join();
}

TEST_F(TrustSignalsOnDesktop, ClosedConnectionsAreAskedThroughUntilWatchedAgain) {
  Accessibility& ax = x11->platform().accessibility;
  ASSERT_TRUE(ax.isProcessTrusted());
  ASSERT_TRUE(watched(ax));
  // The connections the signals come on close under the watch, the
  // accessibility bus's first, then the session bus's.
  auto accessibility = x11->context().connectedAccessibilityBus();
  ASSERT_TRUE(accessibility);
  g_dbus_connection_close_sync(accessibility.get(), nullptr, nullptr);
  EXPECT_TRUE(ax.isProcessTrusted());
  EXPECT_TRUE(watched(ax)) << "the accessibility bus is not watched again";
  followsBothWays();

  auto session = x11->context().sessionBus(1.0);
  ASSERT_TRUE(session);
  g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
  ASSERT_TRUE(desktop::setAccessibilityEnabled(false));
  // Nothing is kept from before the close: this is asked for.
  EXPECT_FALSE(ax.isProcessTrusted());
  EXPECT_TRUE(watched(ax)) << "the session bus is not watched again";
  ASSERT_TRUE(desktop::setAccessibilityEnabled(true));
  EXPECT_TRUE(waitFor([&] { return ax.isProcessTrusted(); }));
  followsBothWays();
}

TEST_F(TrustSignalsOnDesktop, HelloAndPermissionsFollowTheSwitch) {
  using nlohmann::json;
  desktop::TempFolder folder;
  desktop::Helper helper(folder / "s");
  desktop::Peer peer(folder / "s");
  auto permissions = [](bool accessibility) {
    return json({{"accessibility", accessibility}, {"screenRecording", true}});
  };
  EXPECT_EQ(peer.request({{"id", 1}, {"op", "hello"}}),
            json({{"id", 1}, {"ok", true}, {"result", {{"version", 1}, {"permissions", permissions(true)}}}}));
  int id = 2;
  for (bool on : {false, true, false, true}) {
    ASSERT_TRUE(desktop::setAccessibilityEnabled(on));
    EXPECT_TRUE(waitFor([&] {
      return peer.request({{"id", id++}, {"op", "permissions"}})["result"] == permissions(on);
    })) << "permissions, switched "
        << (on ? "on" : "off");
    json hello = peer.request({{"id", id}, {"op", "hello"}});
    EXPECT_EQ(hello, json({{"id", id}, {"ok", true}, {"result", {{"version", 1}, {"permissions", permissions(on)}}}}));
    ++id;
  }
}

}  // namespace
}  // namespace vellora::x11
