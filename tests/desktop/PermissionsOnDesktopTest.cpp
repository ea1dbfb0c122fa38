// The backend's two permission questions on the private test desktop, asked
// in this process from several threads at once: each thread gets its own X
// connection and all share one accessibility-bus connection.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/ScreenCapture.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Desktop.h"
#include "tests/desktop/DesktopHarness.h"

namespace vellora::x11 {
namespace {

TEST(PermissionsOnDesktop, BothAreGrantedWhicheverThreadAsks) {
  if (!desktop::onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
  auto desktop = X11Desktop::create();
  Platform platform = desktop->platform();
  std::atomic<int> trusted{0}, capturable{0}, stableDisplays{0};
  // Every thread keeps its connection until all have one, so no address is
  // reused by a later thread.
  std::latch allConnected(4);
  std::vector<std::thread> threads;
  std::vector<Display*> displays(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        trusted += platform.accessibility.isProcessTrusted();
        capturable += platform.capture.preflightAccess();
      }
      displays[t] = desktop->context().threadDisplay();
      if (displays[t] == desktop->context().threadDisplay()) ++stableDisplays;
      allConnected.arrive_and_wait();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(trusted, 12);
  EXPECT_EQ(capturable, 12);
  EXPECT_EQ(stableDisplays, 4) << "a thread's display changed between calls";
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) EXPECT_NE(displays[a], displays[b]);
}

}  // namespace
}  // namespace vellora::x11
