// Windows and applications on the private test desktop, with real GTK
// applications: what the X backend reads, checked against the X tools, and
// what the helper answers its peer for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"
#include "tests/desktop/DesktopHarness.h"

// Last: its macros would otherwise rewrite names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace vellora::desktop {
namespace {

using nlohmann::json;

using harness::eventually;

// The frame of a window as xwininfo and xprop report it: the client's
// absolute position and size, grown by the manager's frame extents.
Rect frameByXTools(std::uint32_t window) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%x", window);
  std::string info = run(std::string("xwininfo -id ") + id);
  auto number = [&](const char* label) {
    std::smatch m;
    std::regex pattern(std::string(label) + R"(:\s+(-?\d+))");
    return std::regex_search(info, m, pattern) ? std::stod(m[1]) : -1e9;
  };
  Rect r{number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height")};
  std::string extents = run(std::string("xprop -id ") + id + " _NET_FRAME_EXTENTS");
  std::smatch m;
  if (std::regex_search(extents, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) {
    double l = std::stod(m[1]), rt = std::stod(m[2]), t = std::stod(m[3]), b = std::stod(m[4]);
    r = {r.x - l, r.y - t, r.width + l + rt, r.height + t + b};
  }
  return r;
}

std::string titleByXTools(std::uint32_t window) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%x", window);
  std::string out = run(std::string("xprop -id ") + id + " _NET_WM_NAME");
  std::smatch m;
  return std::regex_search(out, m, std::regex(R"(= \"(.*)\")")) ? std::string(m[1]) : "";
}

class AppsOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
  }

  std::vector<x11::X11Window> windowsOf(pid_t pid) {
    std::vector<x11::X11Window> out;
    for (auto& w : windows.scan(true).windows)
      if (w.pid == pid && w.layer == 0) out.push_back(w);
    return out;
  }
  std::optional<RunningApp> runningWithId(const std::string& id) {
    for (auto& a : workspace.runningApplications())
      if (a.bundleIdentifier == id) return a;
    return std::nullopt;
  }

  x11::X11Context context;
  x11::X11WindowServer windows{context};
  x11::X11Workspace workspace{context};
};

TEST_F(AppsOnDesktop, WindowListShowsARealGtkWindowWithItsTitleAndFrame) {
  App factory({"gtk3-widget-factory"});
  ASSERT_TRUE(eventually([&] { return !windowsOf(factory.pid()).empty(); }));
  // The window may still be settling into place; compare once it holds still.
  x11::X11Window w;
  ASSERT_TRUE(eventually([&] {
    auto list = windowsOf(factory.pid());
    if (list.empty()) return false;
    w = list.front();
    return w.bounds == frameByXTools(w.id) && w.title && !w.title->empty();
  })) << "frame "
      << w.bounds.x << "," << w.bounds.y << " " << w.bounds.width << "x" << w.bounds.height;
  EXPECT_EQ(*w.title, titleByXTools(w.id));
  EXPECT_EQ(w.layer, 0);
  EXPECT_TRUE(w.viewable);

  auto descriptions = windows.windowDescriptions();
  ASSERT_TRUE(descriptions);
  bool found = false;
  for (const auto& d : *descriptions) {
    if (d["kCGWindowNumber"] != w.id) continue;
    found = true;
    EXPECT_EQ(d["kCGWindowOwnerPID"], factory.pid());
    EXPECT_EQ(d["kCGWindowLayer"], 0);
    EXPECT_EQ(d["kCGWindowName"], *w.title);
    EXPECT_EQ(d["kCGWindowBounds"],
              json({{"X", w.bounds.x}, {"Y", w.bounds.y}, {"Width", w.bounds.width}, {"Height", w.bounds.height}}));
  }
  EXPECT_TRUE(found);
}

TEST_F(AppsOnDesktop, RunningAppsAreNamedByTheirDesktopEntriesInLaunchOrder) {
  App calculator({"gnome-calculator"});
  ASSERT_TRUE(eventually([&] { return !windowsOf(calculator.pid()).empty(); }));
  App factory({"gtk3-widget-factory"});
  ASSERT_TRUE(eventually([&] { return !windowsOf(factory.pid()).empty(); }));

  auto apps = workspace.runningApplications();
  auto find = [&](pid_t pid) {
    return std::find_if(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.pid == pid; });
  };
  auto calc = find(calculator.pid()), widgets = find(factory.pid());
  ASSERT_NE(calc, apps.end());
  ASSERT_NE(widgets, apps.end());
  EXPECT_LT(calc - apps.begin(), widgets - apps.begin());
  // Found through the GTK application ID, which is the entry's ID.
  EXPECT_EQ(calc->bundleIdentifier, "org.gnome.Calculator");
  EXPECT_EQ(calc->localizedName, "Calculator");
  EXPECT_EQ(calc->executablePath, "/usr/bin/gnome-calculator");
  EXPECT_EQ(calc->activationPolicy, activation::regular);
  // Its GTK ID names no entry; its WM_CLASS does.
  EXPECT_EQ(widgets->bundleIdentifier, "gtk3-widget-factory");
  EXPECT_EQ(widgets->localizedName, "Widget Factory");
  EXPECT_EQ(widgets->activationPolicy, activation::regular);

  // The window manager gives the newest window the focus once it has
  // managed it, which may be a little after the window shows in the list.
  std::optional<RunningApp> front;
  EXPECT_TRUE(eventually([&] {
    front = workspace.frontmostApplication();
    return front && front->pid == factory.pid();
  })) << (front ? front->pid : 0);
  EXPECT_EQ(workspace.runningApplication(calculator.pid())->bundleIdentifier, "org.gnome.Calculator");
}

class HelperApps : public AppsOnDesktop {
 protected:
  TempFolder folder;
  std::string socket = folder / "helper.sock";
};

TEST_F(HelperApps, ListAndResolveARunningGtkApplication) {
  App calculator({"gnome-calculator"});
  ASSERT_TRUE(eventually([&] { return !windowsOf(calculator.pid()).empty(); }));
  Helper helper(socket);
  Peer peer(socket);

  // The calculator resizes itself once after it shows; compare once the
  // helper's list, the backend's scan and the X tools agree on a frame.
  json entry;
  json last;
  json expected;
  ASSERT_TRUE(eventually([&] {
    last = peer.request({{"op", "listApps"}});
    for (const auto& a : last["result"]["apps"])
      if (a["appId"] == "org.gnome.Calculator") entry = a;
    if (entry.is_null() || entry["windows"].empty()) return false;
    auto w = windowsOf(calculator.pid()).front();
    expected = json({{"window", w.id},
                     {"title", w.title.value_or("")},
                     {"bounds", {w.bounds.x, w.bounds.y, w.bounds.width, w.bounds.height}}});
    return entry["windows"][0] == expected && w.bounds == frameByXTools(w.id);
  })) << last.dump()
      << " against " << expected.dump();
  EXPECT_EQ(entry["name"], "Calculator");

  const json calc = {{"appId", "org.gnome.Calculator"}, {"name", "Calculator"}};
  for (const char* word :
       {"org.gnome.Calculator", "Calculator", "/usr/bin/gnome-calculator", "org.gnome.Calculator.desktop"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(peer.request({{"op", "resolveApp"}, {"app", word}})["result"], calc);
  }
  TempFolder scratch;
  std::string marker = scratch / "ran";
  for (const std::string& word :
       {std::string("calculator"), std::string("Calculator.desktop"),
        std::string("../applications/org.gnome.Calculator"),
        std::string("/usr/share/applications/org.gnome.Calculator.desktop"), "gnome-calculator; touch " + marker,
        "$(touch " + marker + ")", "`touch " + marker + "`", std::string("\"'\\"), std::string("whole-computer ")}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(peer.request({{"op", "resolveApp"}, {"app", word}})["error"],
              json({{"code", "app-not-found"}, {"message", "No app matches " + word}}));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(HelperApps, AGrantCheckedRequestStartsAnInstalledAppInTheBackground) {
  ASSERT_FALSE(runningWithId("gtk3-demo")) << "gtk3-demo is already running on this desktop";
  Helper helper(socket);
  Peer peer(socket);
  json shot = {{"op", "screenshot"}, {"turn", "t"}, {"app", "gtk3-demo"}};
  EXPECT_EQ(peer.request(shot)["error"],
            json({{"code", "not-granted"}, {"message", "GTK+ Demo has no grant in this turn"}}));
  EXPECT_FALSE(runningWithId("gtk3-demo"));

  EXPECT_EQ(peer.request({{"op", "grant"}, {"turn", "t"}, {"app", "gtk3-demo.desktop"}})["result"],
            json({{"appId", "gtk3-demo"}, {"name", "GTK+ Demo"}}));
  // The capture itself may or may not succeed here; the application must
  // have been found running once the request returns.
  json answer = peer.request(shot, Clock::now() + std::chrono::seconds(30));
  if (!answer["ok"].get<bool>()) {
    EXPECT_NE(answer["error"]["code"], "app-not-found") << answer.dump();
    EXPECT_NE(answer["error"]["code"], "not-granted") << answer.dump();
  }
  auto demo = runningWithId("gtk3-demo");
  ASSERT_TRUE(demo);
  struct Ender {
    pid_t pid;
    ~Ender() { ::kill(pid, SIGTERM); }
  } ender{demo->pid};

  // Detached: its own session, not the helper's child, nothing inherited
  // on its standard streams, and it knows which entry started it.
  EXPECT_NE(::getsid(demo->pid), ::getsid(helper.pid()));
  std::ifstream stat("/proc/" + std::to_string(demo->pid) + "/stat");
  std::string statLine((std::istreambuf_iterator<char>(stat)), {});
  int parent = std::atoi(statLine.substr(statLine.rfind(')') + 4).c_str());
  EXPECT_NE(parent, helper.pid());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(demo->pid) + "/fd/1"), "/dev/null");
  std::ifstream environment("/proc/" + std::to_string(demo->pid) + "/environ");
  std::string env((std::istreambuf_iterator<char>(environment)), {});
  EXPECT_NE(env.find(std::string("GIO_LAUNCHED_DESKTOP_FILE_PID=") + std::to_string(demo->pid) + '\0'),
            std::string::npos);

  // Running as soon as the manager knows its window; listed with it once
  // the window is on screen.
  json apps;
  EXPECT_TRUE(eventually([&] {
    apps = peer.request({{"op", "listApps"}})["result"]["apps"];
    for (const auto& a : apps)
      if (a["appId"] == "gtk3-demo" && !a["windows"].empty()) return true;
    return false;
  })) << apps.dump();
}

TEST_F(AppsOnDesktop, AMinimizedWindowLeavesTheListButItsAppStillRuns) {
  App calculator({"gnome-calculator"});
  ASSERT_TRUE(eventually([&] { return !windowsOf(calculator.pid()).empty(); }));
  std::uint32_t id = windowsOf(calculator.pid()).front().id;
  char command[64];
  std::snprintf(command, sizeof command, "xdotool windowminimize %u", id);
  run(command);
  EXPECT_TRUE(eventually([&] { return windowsOf(calculator.pid()).empty(); }));
  auto app = workspace.runningApplication(calculator.pid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundleIdentifier, "org.gnome.Calculator");
  EXPECT_EQ(app->activationPolicy, activation::regular);
}

TEST_F(AppsOnDesktop, TheHelpersOwnProcessIsAnAccessoryWhateverItShows) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 300, 200, 0, 0, 0);
  // The server names the owner: this window carries no _NET_WM_PID.
  XMapWindow(d, w);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] { return !windowsOf(getpid()).empty(); }));
  auto self = workspace.runningApplication(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->activationPolicy, activation::accessory);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

TEST_F(AppsOnDesktop, ScanningSurvivesWindowsClosingAndTheManagerRestarting) {
  App calculator({"gnome-calculator"});
  ASSERT_TRUE(eventually([&] { return !windowsOf(calculator.pid()).empty(); }));

  std::atomic<bool> done{false};
  std::thread churn([&] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window root = DefaultRootWindow(d);
    // Paced by a round trip each, so the manager keeps up and is not left
    // with a backlog for the tests after this one.
    for (int i = 0; i < 400 && !done; ++i) {
      Window w = XCreateSimpleWindow(d, root, 10 + i % 50, 10, 200, 100, 0, 0, 0);
      XMapWindow(d, w);
      XSync(d, False);
      XDestroyWindow(d, w);
      XSync(d, False);
    }
    XCloseDisplay(d);
  });
  // The manager unmanages every window and manages them again.
  App restart({"openbox", "--restart"});
  auto until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    windows.windowDescriptions();
    workspace.runningApplications();
  }
  done = true;
  churn.join();
  EXPECT_TRUE(
      eventually([&] { return !windowsOf(calculator.pid()).empty() && runningWithId("org.gnome.Calculator"); }));
}

}  // namespace
}  // namespace vellora::desktop
