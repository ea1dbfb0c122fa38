// The permission guide on a private X desktop: the real session, guide and
// GTK panel run in this process on the real main loop, while a driver thread
// judges them from outside the way a person would see them and does what
// the card says: screenshots of the root window, the window manager's view
// of the panel, a click on the card's own switch, and the desktop's
// accessibility settings (a stand-in started the way the desktop's own
// would be).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/WindowList.h"
#include "permissions/PermissionGuide.h"
#include "platform/MainLoop.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DesktopSettings.h"
#include "platform/x11/X11GuidePanel.h"
#include "session/Session.h"
#include "tests/desktop/DesktopHarness.h"

extern char** environ;

namespace vellora {
namespace {

using desktop::Clock;
using desktop::Deadline;

bool waitUntil(Deadline deadline, const std::function<bool()>& condition) {
  return harness::eventually(condition, deadline);
}

std::string output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

struct WindowGeometry {
  long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The first visible window an xdotool search finds, as the X server places
// it.
std::optional<WindowGeometry> visibleWindow(const std::string& search) {
  std::istringstream ids(output("xdotool search --onlyvisible " + search + " 2>/dev/null"));
  long id = 0;
  if (!(ids >> id)) return std::nullopt;
  WindowGeometry g;
  g.id = id;
  std::istringstream info(output("xwininfo -id " + std::to_string(id)));
  std::string line;
  while (std::getline(info, line)) {
    auto value = [&](const char* key, int& out) {
      auto at = line.find(key);
      if (at != std::string::npos) out = std::stoi(line.substr(at + std::string(key).size()));
    };
    value("Absolute upper-left X:", g.x);
    value("Absolute upper-left Y:", g.y);
    value("Width:", g.width);
    value("Height:", g.height);
  }
  // A window that draws its own shadow declares how far it reaches beyond
  // what it shows.
  std::istringstream extents(output("xprop -id " + std::to_string(id) + " _GTK_FRAME_EXTENTS"));
  std::string word;
  std::vector<int> e;
  while (extents >> word)
    if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) e.push_back(std::stoi(word));
  if (e.size() == 4) {
    g.x += e[0], g.width -= e[0] + e[1];
    g.y += e[2], g.height -= e[2] + e[3];
  }
  return g;
}

// This process's one visible window: the guide's panel.
std::optional<WindowGeometry> visiblePanel() { return visibleWindow("--pid " + std::to_string(getpid())); }

// A screenshot's pixels inside a rectangle, 8-bit RGB.
std::vector<unsigned char> crop(const std::string& file, const WindowGeometry& g) {
  std::string crop =
      std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" + std::to_string(g.y);
  std::string raw = output("/usr/bin/convert " + file + " -crop " + crop + " +repage -depth 8 rgb:-");
  return {raw.begin(), raw.end()};
}

// The mean brightness of a strip of the screenshot, 0 to 255.
double brightness(const std::string& file, const WindowGeometry& g) {
  auto rgb = crop(file, g);
  double sum = 0;
  for (unsigned char c : rgb) sum += c;
  return rgb.empty() ? 0 : sum / double(rgb.size());
}

double lightShare(const std::vector<unsigned char>& rgb) {
  std::size_t light = 0, pixels = rgb.size() / 3;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
    if (rgb[i] > 200 && rgb[i + 1] > 200 && rgb[i + 2] > 200) ++light;
  return pixels ? double(light) / double(pixels) : 0;
}

double changedShare(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i + 2 < a.size(); i += 3)
    if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) ++changed;
  return double(changed) / (double(a.size()) / 3);
}

class NoOverlay final : public OverlayControl {
 public:
  void show(const ResolvedApp&, std::optional<std::uint32_t>, std::function<void()>, std::function<bool()>) override {}
  void hide() override {}
};

// The helper's guide wiring, as the executable builds it, with the events
// the peer would receive.
class GuideOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop::onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
    ASSERT_TRUE(desktop::setAccessibilityEnabled(false));
    // Each test says which desktop it runs on.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "PATH"})
      if (const char* value = getenv(name)) saved.emplace_back(name, value);
    unsetenv("XDG_CURRENT_DESKTOP");
    x11 = x11::X11Desktop::create();
    platform.emplace(x11->platform());
    panels = std::make_unique<x11::X11GuidePanels>(platform->screens);
    guide = PermissionGuide::create(*platform, *panels, settings, Permissions::ownLocation());
    session = Session::create(*platform, overlay, *guide);
    session->setEmit([this](const Json& event) {
      std::scoped_lock hold(lock);
      events.push_back(event);
    });
  }
  void TearDown() override {
    if (!desktop::onDesktop()) return;
    desktop::setAccessibilityEnabled(true);
    unsetenv("XDG_CURRENT_DESKTOP");
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  }

  // Runs the main loop here while `drive` runs on its own thread; the loop
  // stops when it returns.
  void runWith(const std::function<void()>& drive) {
    std::thread driver([&] {
      drive();
      platform->loop.postAsync([this] { platform->loop.quit(); });
    });
    platform->loop.run();
    driver.join();
  }
  std::vector<Json> eventsNow() {
    std::scoped_lock hold(lock);
    return events;
  }
  template <typename T>
  T onMain(const std::function<T()>& read) {
    T value{};
    platform->loop.postSync([&] { value = read(); });
    return value;
  }

  std::unique_ptr<x11::X11Desktop> x11;
  std::optional<Platform> platform;
  std::unique_ptr<x11::X11GuidePanels> panels;
  x11::X11DesktopSettings settings;
  NoOverlay overlay;
  std::shared_ptr<PermissionGuide> guide;
  std::shared_ptr<Session> session;
  std::mutex lock;
  std::vector<Json> events;
  desktop::TempFolder folder;
  std::vector<std::pair<std::string, std::string>> saved;
};

// A program of the test with its standard output read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool running() const { return pid_ > 0; }
  // The next line, or nullopt at the deadline.
  std::optional<std::string> line(Deadline deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A plain light window, so that a shadow over it shows.
const char* const backdropScript =
    "import gi\n"
    "gi.require_version('Gtk', '3.0')\n"
    "from gi.repository import Gtk\n"
    "w = Gtk.Window(title='Backdrop')\n"
    "w.set_default_size(1400, 900)\n"
    "w.move(20, 20)\n"
    "w.connect('map-event', lambda *_: print('shown', flush=True))\n"
    "w.show_all()\n"
    "Gtk.main()\n";

TEST_F(GuideOnDesktop, WithoutDesktopSettingsTheCardsOwnSwitchTurnsAccessibilityOn) {
  ASSERT_FALSE(platform->accessibility.isProcessTrusted());
  ASSERT_TRUE(platform->capture.preflightAccess()) << "this desktop should allow capture";
  Child backdrop({"/usr/bin/python3", "-c", backdropScript}, {});
  ASSERT_EQ(backdrop.line(desktop::soon()), "shown");

  const std::string beforeFile = folder / "before.png", afterFile = folder / "after.png";
  std::optional<WindowGeometry> panel;
  std::vector<unsigned char> before, after;
  double underBefore = 0, underAfter = 0;
  std::string activeWindow, state;
  bool ended = false, gone = false, trusted = false;
  // The backdrop is on screen once the middle of the screen is light.
  WindowGeometry middle{0, 700, 400, 300, 200};
  waitUntil(desktop::soon(), [&] {
    output("/usr/bin/import -window root " + beforeFile);
    return brightness(beforeFile, middle) > 200;
  });
  Json answer = session->handle(R"({"op":"guidePermissions","id":1,"openSettings":true})");
  EXPECT_EQ(answer, (Json{{"id", 1}, {"ok", true}, {"result", Json::object()}}));
  runWith([&] {
    if (!waitUntil(desktop::soon(), [&] { return (panel = visiblePanel()).has_value(); })) return;
    // The compositor shows a mapped window on one of its next frames.
    waitUntil(desktop::soon(), [&] {
      output("/usr/bin/import -window root " + afterFile);
      return lightShare(after = crop(afterFile, *panel)) > 0.6;
    });
    before = crop(beforeFile, *panel);
    WindowGeometry under{0, panel->x + 40, panel->y + panel->height + 2, panel->width - 80, 6};
    underBefore = brightness(beforeFile, under);
    underAfter = brightness(afterFile, under);
    activeWindow = output("xprop -root _NET_ACTIVE_WINDOW");
    state = output("xprop -id " + std::to_string(panel->id) + " _NET_WM_STATE");
    // What the card says: press its switch, the right-most button.
    int x = panel->x + panel->width - 12 - 30, y = panel->y + panel->height / 2;
    output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    ended = waitUntil(desktop::soon(), [&] { return !eventsNow().empty(); });
    trusted = onMain<bool>([&] { return platform->accessibility.isProcessTrusted(); });
    gone = waitUntil(desktop::soon(), [&] { return !visiblePanel(); });
  });

  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->width, 484);
  EXPECT_GT(panel->height, 20);
  EXPECT_GT(lightShare(after), 0.6) << "the card shows in a screenshot taken from outside";
  EXPECT_GT(changedShare(before, after), 0.1) << "the card's text and buttons show over the light backdrop";
  EXPECT_LT(underAfter, underBefore - 8) << "no shadow below the card";
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", panel->id);
  EXPECT_EQ(activeWindow.find(hex), std::string::npos) << "the panel took the focus: " << activeWindow;
  EXPECT_TRUE(ended);
  EXPECT_TRUE(trusted) << "the click did not turn accessibility on";
  EXPECT_EQ(eventsNow(), (std::vector<Json>{{{"event", "permissions"}, {"outcome", "granted"}}}));
  EXPECT_TRUE(gone) << "the panel stays after the guide ended";
}

TEST_F(GuideOnDesktop, OpenSettingsStartsTheDesktopsAccessibilitySettingsAndThePanelSitsUnderThem) {
  if (platform->screens.screens().empty()) GTEST_SKIP() << "the backend reports no screens";
  // GNOME's settings, as a stand-in on the search path that notes how it
  // was started.
  const std::string bin = folder / "bin", launched = folder / "launched";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  {
    FILE* script = std::fopen((bin + "/gnome-control-center").c_str(), "w");
    ASSERT_TRUE(script);
    // Known by the desktop entry the real one is launched from.
    std::fprintf(script,
                 "#!/bin/sh\necho \"$$ $*\" > '%s'\n"
                 "export GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.gnome.Settings.desktop\n"
                 "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$\n"
                 "exec /usr/bin/python3 '%s'\n",
                 launched.c_str(), VELLORA_SETTINGS_FAKE);
    std::fclose(script);
    ASSERT_EQ(chmod((bin + "/gnome-control-center").c_str(), 0700), 0);
  }
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);

  session->handle(R"({"op":"guidePermissions","id":1,"openSettings":true})");
  std::optional<WindowGeometry> panel;
  std::optional<Rect> settingsFrame;
  std::string started;
  std::vector<std::string> texts;
  bool ended = false;
  runWith([&] {
    waitUntil(desktop::soon(), [&] { return !(started = output("cat '" + launched + "' 2>/dev/null")).empty(); });
    if (!waitUntil(desktop::soon(), [&] { return (panel = visiblePanel()).has_value(); })) return;
    // Where the helper's window list puts the settings window (its frame).
    settingsFrame = onMain<std::optional<Rect>>([&]() -> std::optional<Rect> {
      for (const WindowInfo& w : onScreenWindows(platform->windows))
        if (w.title == "Accessibility") return w.bounds;
      return std::nullopt;
    });
    texts = onMain<std::vector<std::string>>([&] {
      const auto& m = guide->model();
      return std::vector<std::string>{m.settingsName().value_or(""), m.switchName(),
                                      m.phase() == PermissionGuideModel::Phase::drag ? "drag" : "other"};
    });
    // The person switches it on in the settings.
    desktop::setAccessibilityEnabled(true);
    ended = waitUntil(desktop::soon(), [&] { return !eventsNow().empty(); });
  });
  std::istringstream line(started);
  pid_t settingsPid = 0;
  std::string page;
  line >> settingsPid >> page;
  if (settingsPid > 0) kill(settingsPid, SIGTERM);

  EXPECT_EQ(page, "universal-access") << "the settings were not opened on their accessibility page";
  ASSERT_TRUE(panel) << "no panel appeared under the settings window";
  EXPECT_EQ(panel->width, 484);
  ASSERT_TRUE(settingsFrame);
  // 493 points left of the settings window's right edge, 10 below it.
  EXPECT_EQ(panel->x, settingsFrame->maxX() - 493);
  EXPECT_EQ(panel->y, settingsFrame->maxY() + 10);
  EXPECT_EQ(texts, (std::vector<std::string>{"Settings", "the screen reader or the screen keyboard", "drag"}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(eventsNow(), (std::vector<Json>{{{"event", "permissions"}, {"outcome", "granted"}}}));
}

}  // namespace
}  // namespace vellora
