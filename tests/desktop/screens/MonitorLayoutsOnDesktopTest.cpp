// The overlay of the real helper on screens a person has: a scaled desktop
// (3840x2160, the desktop publishing scale 2 through XSETTINGS), two uneven
// monitors side by side, and a primary monitor below a larger one, so that
// its origin is not the root's. In each, the glow must cover the driven
// window exactly and the pill must sit on that window's monitor, where the
// person can reach its Stop button; a click on Stop stops the bot.
//
// The monitors are RandR monitors carved out of one large Xvfb screen
// (scripts/desktop with VELLORA_DESKTOP_SCREEN=3840x2560x24); each test sets
// its own layout first, so none depends on another having run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/DesktopHarness.h"

namespace vellora::desktop {
namespace {

using nlohmann::json;

const std::string here = VELLORA_SCREENS_DESKTOP_DIR;
const std::string stopScript = VELLORA_OVERLAY_DESKTOP_DIR "/press_stop.py";
const std::string editor = "org.gnome.gedit";

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int maxX() const { return x + width; }
  int maxY() const { return y + height; }
  bool contains(const Box& b) const { return b.x >= x && b.y >= y && b.maxX() <= maxX() && b.maxY() <= maxY(); }
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << "(" << b.x << "," << b.y << " " << b.width << "x" << b.height << ")";
}

struct Monitor {
  std::string name;
  Box box;
  bool primary = false;
};

using harness::eventually;

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (int n = 0; in >> n;) out.push_back(n);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::pair<int, int> rootSize() {
  auto n = numbers(run("xwininfo -root | awk '/Width:|Height:/ {print $2}'"));
  return n.size() == 2 ? std::pair{n[0], n[1]} : std::pair{0, 0};
}

// Replaces the RandR monitors with the layout; the first monitor takes the
// screen's one output, the others are virtual.
void setMonitors(const std::vector<Monitor>& layout) {
  for (const std::string& name : lines(run("xrandr --listmonitors | awk 'NR > 1 {print $2}'"))) {
    std::string bare = name;
    while (!bare.empty() && (bare[0] == '+' || bare[0] == '*')) bare.erase(0, 1);
    if (bare != "screen") run("xrandr --delmonitor " + bare + " 2>/dev/null");
  }
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const Monitor& m = layout[i];
    std::ostringstream geometry;
    // A 96 dpi size in millimetres; only the pixels matter here.
    geometry << m.box.width << "/" << std::lround(m.box.width * 25.4 / 96) << "x" << m.box.height << "/"
             << std::lround(m.box.height * 25.4 / 96) << "+" << m.box.x << "+" << m.box.y;
    run("xrandr --setmonitor '" + std::string(m.primary ? "*" : "") + m.name + "' " + geometry.str() + " " +
        (i == 0 ? "screen" : "none"));
  }
}

// The helper's mapped top-level windows as the X server places them.
std::vector<Box> windowsOf(pid_t pid) {
  std::vector<Box> out;
  std::istringstream ids(run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
  for (std::string id; ids >> id;) {
    auto n = numbers(run("xwininfo -id " + id +
                         " | awk '/Absolute upper-left X:|Absolute upper-left Y:|Width:|Height:/ {print $NF}'"));
    if (n.size() == 4) out.push_back({n[0], n[1], n[2], n[3]});
  }
  return out;
}

class MonitorLayoutsOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L screens";
    auto [w, h] = rootSize();
    if (w < 3840 || h < 2560)
      GTEST_SKIP()
          << "needs a 3840x2560 screen: VELLORA_DESKTOP_SCREEN=3840x2560x24 scripts/desktop run -- ctest -L screens";
  }
  void TearDown() override {
    if (settings_) run("kill " + std::to_string(settings_) + " 2>/dev/null");
    setMonitors({});
  }

  // Publishes a desktop scale the way a GNOME session does, and waits until
  // GTK applications see it.
  void publishScale(int scale) {
    std::string conf = folder / "xsettingsd.conf";
    run("printf 'Gdk/WindowScalingFactor %d\\nGdk/UnscaledDPI %d\\nXft/DPI %d\\n' " + std::to_string(scale) + " " +
        std::to_string(96 * 1024) + " " + std::to_string(96 * 1024 * scale) + " > " + conf);
    settings_ = std::stoi(run("xsettingsd -c " + conf + " >/dev/null 2>&1 & echo $!"));
    ASSERT_TRUE(eventually([&] { return run(here + "/scale.py") == std::to_string(scale) + "\n"; }))
        << "the desktop scale did not reach GTK";
  }

  // Moves the editor's window's top-left corner to (x, y), makes it
  // width x height X pixels and returns its frame as the helper lists it.
  json placeEditor(App& app, int x, int y, int width, int height) {
    json window;
    std::string xid;
    EXPECT_TRUE(eventually([&] {
      xid = run("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null | head -1");
      return !xid.empty();
    }));
    xid.erase(xid.find_last_not_of('\n') + 1);
    run("xdotool windowsize " + xid + " " + std::to_string(width) + " " + std::to_string(height) + " windowmove " +
        xid + " " + std::to_string(x) + " " + std::to_string(y));
    // The manager may place the window once more after it maps; wait until
    // the frame is where it was asked and holds still.
    json last;
    EXPECT_TRUE(eventually([&] {
      json apps = (*peer_).request({{"op", "listApps"}});
      for (const json& a : apps["result"]["apps"])
        if (a.value("appId", "") == editor && !a.value("windows", json::array()).empty()) {
          json w = a["windows"][0];
          bool still = w == last;
          last = w;
          double dx = std::abs(w["bounds"][0].get<double>() - x), dy = std::abs(w["bounds"][1].get<double>() - y);
          double dw = std::abs(w["bounds"][2].get<double>() - width);
          if (still && dx < 64 && dy < 64 && dw < 64) {
            window = w;
            return true;
          }
        }
      return false;
    })) << "the window did not settle near ("
        << x << "," << y << "): " << last.dump();
    return window;
  }

  // Drives the editor so the overlay comes up, then checks the glow and
  // the pill against the window and its monitor, and stops the bot with a
  // click on Stop.
  void checkOverlay(const json& window, const Box& monitor) {
    ASSERT_FALSE(window.is_null());
    Box frame{int(std::lround(window["bounds"][0].get<double>())), int(std::lround(window["bounds"][1].get<double>())),
              int(std::lround(window["bounds"][2].get<double>())), int(std::lround(window["bounds"][3].get<double>()))};
    ASSERT_TRUE(monitor.contains(frame)) << "the test placed the window " << frame << " off its monitor " << monitor;
    ASSERT_TRUE((*peer_).request({{"op", "grant"}, {"turn", "t"}, {"app", editor}})["ok"].get<bool>());
    json key = (*peer_).request({{"op", "key"}, {"turn", "t"}, {"app", editor}, {"keys", "escape"}});
    ASSERT_TRUE(key["ok"].get<bool>()) << key.dump();

    Box glow, pill;
    std::vector<Box> seen;
    bool placed = eventually([&] {
      seen = windowsOf(helper_->pid());
      if (seen.size() != 2) return false;
      // The glow is the panel of the window's size; the pill's is smaller.
      bool firstIsGlow = seen[0].width * seen[0].height >= seen[1].width * seen[1].height;
      glow = firstIsGlow ? seen[0] : seen[1];
      pill = firstIsGlow ? seen[1] : seen[0];
      return std::abs(glow.x - frame.x) <= 1 && std::abs(glow.y - frame.y) <= 1 &&
             std::abs(glow.width - frame.width) <= 1 && std::abs(glow.height - frame.height) <= 1;
    });
    ASSERT_TRUE(placed) << "glow " << glow << " does not cover the window " << frame << " (" << seen.size()
                        << " panels)";

    // The pill panel carries a 24-point margin around the pill itself.
    Box inner{pill.x + 24, pill.y + 24, pill.width - 48, pill.height - 48};
    EXPECT_TRUE(monitor.contains(inner)) << "pill " << inner << " is not on the window's monitor " << monitor;
    EXPECT_TRUE(frame.contains(inner)) << "pill " << inner << " is not inside the tall window " << frame;
    EXPECT_NEAR(inner.x + inner.width / 2.0, frame.x + frame.width / 2.0, 1.0) << "pill " << inner;

    std::string where;
    ASSERT_TRUE(eventually([&] {
      where = run(stopScript + " " + std::to_string(helper_->pid()) + " where");
      return !where.empty();
    })) << "no Stop button on the screen";
    auto xy = numbers(where);
    ASSERT_EQ(xy.size(), 2u);
    EXPECT_TRUE(inner.contains({xy[0], xy[1], 1, 1})) << "Stop at " << where << " lies outside the pill " << inner;
    run("xdotool mousemove " + std::to_string(xy[0]) + " " + std::to_string(xy[1]) + " click 1");
    EXPECT_TRUE(eventually([&] {
      (*peer_).request({{"op", "hello"}});
      for (const json& e : (*peer_).events())
        if (e == json({{"event", "stopped"}, {"turn", "t"}, {"by", "stop-pill"}})) return true;
      return false;
    })) << "a click on Stop did not stop the bot";
  }

  void startHelper() {
    helper_ = std::make_unique<Helper>(socket);
    peer_ = std::make_unique<Peer>(socket);
  }

  TempFolder folder;
  std::string socket = folder / "helper.sock";
  std::unique_ptr<Helper> helper_;
  std::unique_ptr<Peer> peer_;
  int settings_ = 0;
};

TEST_F(MonitorLayoutsOnDesktop, PrimaryBelowALargerMonitorKeepsThePillOnTheWindowsMonitor) {
  Monitor top{"top", {0, 0, 2560, 1440}}, primary{"bottom", {0, 1440, 1920, 1080}, true};
  setMonitors({primary, top});
  startHelper();
  App app({"gedit", "--new-window"});
  checkOverlay(placeEditor(app, 300, 1560, 1200, 800), primary.box);
}

TEST_F(MonitorLayoutsOnDesktop, UnevenMonitorsSideBySideKeepThePillOnTheSmallerOne) {
  Monitor left{"left", {0, 0, 1920, 1080}, true}, right{"right", {1920, 0, 1280, 1024}};
  setMonitors({left, right});
  startHelper();
  App app({"gedit", "--new-window"});
  // Low on the smaller monitor, whose bottom edge is above the primary's.
  checkOverlay(placeEditor(app, 1990, 180, 1100, 780), right.box);
}

TEST_F(MonitorLayoutsOnDesktop, ScaledDesktopGlowHugsTheWindowAndStopWorks) {
  Monitor screen{"hidpi", {0, 0, 3840, 2160}, true};
  setMonitors({screen});
  publishScale(2);
  // The helper starts after the scale is published, as in a scaled session.
  startHelper();
  App app({"gedit", "--new-window"});
  checkOverlay(placeEditor(app, 700, 240, 2400, 1600), screen.box);
}

}  // namespace
}  // namespace vellora::desktop
