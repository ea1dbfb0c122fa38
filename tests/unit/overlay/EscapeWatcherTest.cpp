#include "overlay/EscapeWatcher.h"

#include <gtest/gtest.h>

#include "input/OwnEventMarker.h"
#include "platform/sim/SimDesktop.h"

namespace vellora {
namespace {

class EscapeWatcherTest : public ::testing::Test {
 protected:
  EscapeWatcherTest() : watcher(EscapeWatcher::create(desktop.loop, desktop.accessibility, desktop.eventTap)) {
    watcher->setIsWanted([this] { return ++asked, driving; });
  }
  void start() {
    watcher->start([this] {
      ++escapes;
      driving = false;  // stopping ends every driving turn
    });
  }
  void press(std::int64_t keyCode, std::int64_t userData = 0, std::uint32_t type = tapevent::keyDown) {
    desktop.eventTap.deliver({type, keyCode, userData});
  }

  sim::SimDesktop desktop;
  std::shared_ptr<EscapeWatcher> watcher;
  bool driving = false;
  int asked = 0;
  int escapes = 0;
};

TEST_F(EscapeWatcherTest, EscapeStopsOnlyWhileDrivingAndOnlyOnce) {
  start();
  ASSERT_TRUE(desktop.eventTap.installed());
  press(53);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(escapes, 0);
  driving = true;
  press(53);
  press(53);  // auto-repeat finds nothing driving
  EXPECT_EQ(escapes, 1);
  EXPECT_EQ(asked, 3);
}

TEST_F(EscapeWatcherTest, OnlyThePersonsEscapeKeyDownCounts) {
  start();
  static const struct {
    const char* what;
    std::int64_t keyCode;
    std::int64_t userData;
    std::uint32_t type;
    bool stops;
  } cases[] = {
      {"escape", 53, 0, tapevent::keyDown, true},
      {"escape from another program with its own data", 53, 7, tapevent::keyDown, true},
      {"the helper's own escape", 53, ownEventMarker, tapevent::keyDown, false},
      {"another key", 36, 0, tapevent::keyDown, false},
      {"key up", 53, 0, 11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    driving = true;
    escapes = 0;
    press(c.keyCode, c.userData, c.type);
    EXPECT_EQ(escapes, c.stops ? 1 : 0);
  }
}

TEST_F(EscapeWatcherTest, RetriesEveryTwoSecondsUntilTrustedThenStopsRetrying) {
  desktop.accessibility.trusted = false;
  start();
  EXPECT_FALSE(desktop.eventTap.installed());
  desktop.loop.advance(60);
  EXPECT_FALSE(watcher->isInstalled());
  EXPECT_TRUE(watcher->isRetrying());
  desktop.accessibility.trusted = true;
  desktop.loop.advance(2);
  EXPECT_TRUE(watcher->isInstalled());
  EXPECT_EQ(desktop.eventTap.enables, 1);
  desktop.loop.advance(2);
  EXPECT_FALSE(watcher->isRetrying());
  EXPECT_EQ(desktop.loop.pending(), 0u);
}

TEST_F(EscapeWatcherTest, RefusedTapIsTriedAgainAndAnInstalledOneCancelsTheRetryAtFirstFiring) {
  desktop.eventTap.permitted = false;
  start();
  desktop.loop.advance(4);
  EXPECT_FALSE(watcher->isInstalled());
  desktop.eventTap.permitted = true;
  desktop.loop.advance(2);
  EXPECT_TRUE(watcher->isInstalled());

  sim::SimDesktop other;
  auto quick = EscapeWatcher::create(other.loop, other.accessibility, other.eventTap);
  quick->start([] {});
  EXPECT_TRUE(quick->isInstalled());
  EXPECT_TRUE(quick->isRetrying());
  other.loop.advance(2);
  EXPECT_FALSE(quick->isRetrying());
}

TEST_F(EscapeWatcherTest, DisabledTapIsEnabledAgain) {
  start();
  ASSERT_EQ(desktop.eventTap.enables, 1);
  press(0, 0, tapevent::disabledByTimeout);
  press(0, 0, tapevent::disabledByUserInput);
  EXPECT_EQ(desktop.eventTap.enables, 3);
  EXPECT_EQ(asked, 0);
}

TEST_F(EscapeWatcherTest, GoneWatcherIgnoresItsTapAndTimer) {
  desktop.accessibility.trusted = false;
  start();
  watcher.reset();
  desktop.loop.advance(10);
  EXPECT_FALSE(desktop.eventTap.installed());
}

}  // namespace
}  // namespace vellora
