// The real helper on the private test desktop: while the bot drives, the
// person stops it with the pill's Stop button (clicked, or pressed through
// AT-SPI) or with Escape, and the bot's own Escape stops nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/DesktopHarness.h"
#include "tests/desktop/overlay/HelperOverlayHarness.h"

extern char** environ;

namespace vellora::desktop {
namespace {

using nlohmann::json;

const std::string here = VELLORA_OVERLAY_DESKTOP_DIR;
const std::string factory = "gtk3-widget-factory";

using harness::eventually;

class HelperOverlay : public HelperOnDesktopTest {
 protected:
  void SetUp() override {
    HelperOnDesktopTest::SetUp();
    if (IsSkipped()) return;
    // Whatever a test before this one left of the accessibility switch.
    ASSERT_TRUE(setAccessibilityEnabled(true));
  }

  bool stoppedBy(Peer& peer, const std::string& turn, const std::string& by) {
    return eventually([&] {
      peer.request({{"op", "hello"}});
      for (const json& e : peer.events())
        if (e == json({{"event", "stopped"}, {"turn", turn}, {"by", by}})) return true;
      return false;
    });
  }
  int stopsIn(Peer& peer) {
    int n = 0;
    for (const json& e : peer.events()) n += e.value("event", "") == "stopped";
    return n;
  }
};

TEST_F(HelperOverlay, PersonStopsTheBotWithStopOrEscapeButNotWithTheBotsOwnEscape) {
  App app({factory});
  Helper helper(socket);
  Peer peer(socket);
  ASSERT_FALSE(listedWindow([&] { return peer.request({{"op", "listApps"}}); }, factory).is_null());
  std::string pid = std::to_string(helper.pid());

  // The bot's own Escape drives the application and stops nothing.
  ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "t"}, {"app", factory}})["ok"].get<bool>());
  json own = peer.request({{"op", "key"}, {"turn", "t"}, {"app", factory}, {"keys", "escape"}});
  ASSERT_TRUE(own["ok"].get<bool>()) << own.dump();
  ASSERT_FALSE(stopButtonAt(helper.pid()).empty()) << "no Stop button on the screen";
  // An Escape taken for the person's would stop the turn a moment later;
  // nothing happens that a test could wait on, so this absence is looked at
  // after the time such a report would take.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.request({{"op", "hello"}});
  EXPECT_EQ(stopsIn(peer), 0);

  // The person's Escape.
  run("xdotool key Escape");
  EXPECT_TRUE(stoppedBy(peer, "t", "escape"));
  json after = peer.request({{"op", "key"}, {"turn", "t"}, {"app", factory}, {"keys", "escape"}});
  EXPECT_EQ(after["error"]["code"], "stopped-by-user") << after.dump();

  // A click on Stop.
  ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "u"}, {"app", factory}})["ok"].get<bool>());
  ASSERT_TRUE(peer.request({{"op", "key"}, {"turn", "u"}, {"app", factory}, {"keys", "escape"}})["ok"].get<bool>());
  ASSERT_TRUE(clickStopButton(helper.pid())) << "no Stop button on the screen";
  EXPECT_TRUE(stoppedBy(peer, "u", "stop-pill"));
  after = peer.request({{"op", "key"}, {"turn", "u"}, {"app", factory}, {"keys", "escape"}});
  EXPECT_EQ(after["error"]["code"], "stopped-by-user") << after.dump();

  // Stop pressed through accessibility.
  ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "v"}, {"app", factory}})["ok"].get<bool>());
  ASSERT_TRUE(peer.request({{"op", "key"}, {"turn", "v"}, {"app", factory}, {"keys", "escape"}})["ok"].get<bool>());
  ASSERT_TRUE(eventually([&] { return run(here + "/press_stop.py " + pid).find("Stop (Esc)") != std::string::npos; }));
  EXPECT_TRUE(stoppedBy(peer, "v", "stop-pill"));
}

TEST_F(HelperOverlay, CoordinateClicksReachTheAppThroughTheGlowAndThePill) {
  App app({factory});
  Helper helper(socket);
  Peer peer(socket);
  json window = listedWindow([&] { return peer.request({{"op", "listApps"}}); }, factory);
  ASSERT_FALSE(window.is_null());
  ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "t"}, {"app", factory}})["ok"].get<bool>());
  json shot = peer.request({{"op", "screenshot"}, {"turn", "t"}, {"app", factory}});
  ASSERT_TRUE(shot["ok"].get<bool>()) << shot.dump().substr(0, 300);
  double width = shot["result"]["width"].get<double>(), height = shot["result"]["height"].get<double>();

  // The first click shows the glow over the whole window; later ones must
  // still reach the application beneath it.
  for (int i = 0; i < 3; ++i) {
    json click = peer.request({{"op", "click"}, {"turn", "t"}, {"app", factory}, {"x", width / 2}, {"y", height / 2}});
    EXPECT_TRUE(click["ok"].get<bool>()) << click.dump();
  }

  // A click where the pill lies is let through to the window beneath.
  std::string where = stopButtonAt(helper.pid());
  ASSERT_FALSE(where.empty()) << "no Stop button on the screen";
  std::istringstream xy(where);
  double x = 0, y = 0;
  xy >> x >> y;
  double left = window["bounds"][0].get<double>(), top = window["bounds"][1].get<double>();
  double perPoint = width / window["bounds"][2].get<double>();
  // Just left of the Stop button, on the pill's label.
  json onPill = peer.request({{"op", "click"},
                              {"turn", "t"},
                              {"app", factory},
                              {"x", (x - 40 - left) * perPoint},
                              {"y", (y - top) * perPoint}});
  if (y < top + window["bounds"][3].get<double>()) {
    EXPECT_TRUE(onPill["ok"].get<bool>()) << onPill.dump();
  } else {
    // A pill below the window has nothing of the app beneath it.
    EXPECT_EQ(onPill["error"]["code"], "target-changed") << onPill.dump();
  }
}

}  // namespace
}  // namespace vellora::desktop
