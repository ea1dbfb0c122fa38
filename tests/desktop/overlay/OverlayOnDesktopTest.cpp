// The overlay and the Escape watcher on the private test desktop: real GTK
// panels over a real GTK window, seen from outside with ImageMagick's
// import, the Stop button clicked with xdotool and pressed through AT-SPI,
// and Escape pressed by another client and by the helper itself.
#include <fcntl.h>
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../DesktopHarness.h"
#include "../MainLoopPump.h"
#include "apps/WindowList.h"
#include "input/OwnEventMarker.h"
#include "overlay/EscapeWatcher.h"
#include "overlay/Overlay.h"
#include "platform/Events.h"
#include "platform/Screens.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11EventTap.h"

extern char** environ;

// Fontconfig keeps its font cache for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vellora {
namespace {

const std::string here = VELLORA_OVERLAY_DESKTOP_DIR;

using desktop::pumpUntil;

void pumpFor(double seconds) {
  pumpUntil([] { return false; }, seconds);
}

// One round trip to the X server, then everything it sent is handled: what
// an event already made happen has happened (nothing more will come of it).
void settle() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs a command to its end while the main loop keeps going (the helper's
// own windows must answer while another program talks to them).
int runPumping(std::vector<std::string> args, std::string* output = nullptr) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return -1;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  int status = 0;
  bool done = false;
  pumpUntil(
      [&] {
        char buffer[512];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
        if (!done && waitpid(pid, &status, WNOHANG) == pid) done = true;
        return done;
      },
      20);
  close(out[0]);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A plain grey GTK window in a process of its own.
class TargetWindow {
 public:
  TargetWindow(int width, int height, int x, int y) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{here + "/target_window.py", std::to_string(width), std::to_string(height),
                                  std::to_string(x), std::to_string(y)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    while (pid_ > 0 && poll(&p, 1, 10000) > 0) {
      char c;
      if (read(out[0], &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    close(out[0]);
    if (!line.empty()) id_ = std::uint32_t(std::stoul(line));
  }
  ~TargetWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t id() const { return id_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint32_t id_ = 0;
};

// The whole screen as the X server shows it, taken by ImageMagick.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  struct Pixel {
    int r, g, b;
  };
  Pixel at(double x, double y) const {
    int px = int(x), py = int(y);
    if (px < 0 || py < 0 || px >= width || py >= height) return {-1, -1, -1};
    const unsigned char* p = &rgb[(std::size_t(py) * std::size_t(width) + std::size_t(px)) * 3];
    return {p[0], p[1], p[2]};
  }
};

std::optional<Screenshot> shoot() {
  char path[] = "/tmp/vellora-overlay-shot-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  std::string target = std::string("ppm:") + path;
  int status = runPumping({"import", "-window", "root", "-depth", "8", target});
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  Screenshot s;
  int maximum = 0;
  in >> magic >> s.width >> s.height >> maximum;
  in.get();
  if (status != 0 || magic != "P6" || maximum != 255) {
    std::remove(path);
    return std::nullopt;
  }
  s.rgb.resize(std::size_t(s.width) * std::size_t(s.height) * 3);
  in.read(reinterpret_cast<char*>(s.rgb.data()), std::streamsize(s.rgb.size()));
  std::remove(path);
  return s;
}

int difference(const Screenshot::Pixel& a, const Screenshot::Pixel& b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

bool isTargetGrey(const Screenshot::Pixel& p) { return difference(p, {128, 128, 128}) < 8; }

std::ostream& operator<<(std::ostream& o, const Screenshot::Pixel& p) {
  return o << "(" << p.r << ", " << p.g << ", " << p.b << ")";
}

class OverlayOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop::onDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/desktop run)";
    // Whatever a test before this one left of the accessibility switch.
    ASSERT_TRUE(desktop::setAccessibilityEnabled(true));
    x11 = x11::X11Desktop::create();
    platform = std::make_unique<Platform>(x11->platform());
  }

  std::optional<WindowInfo> windowOf(std::uint32_t id) {
    for (const WindowInfo& w : onScreenWindows(platform->windows))
      if (w.id == id) return w;
    return std::nullopt;
  }

  std::unique_ptr<x11::X11Desktop> x11;
  std::unique_ptr<Platform> platform;
};

TEST_F(OverlayOnDesktop, GlowAndPillLieOverTheDrivenWindowAndFollowIt) {
  TargetWindow target(1000, 600, 100, 100);
  ASSERT_NE(target.id(), 0u);
  ASSERT_TRUE(pumpUntil([&] { return windowOf(target.id()).has_value(); }, 10));
  WindowInfo w = *windowOf(target.id());
  Point edgePoint{w.bounds.x + 1, w.bounds.midY()}, insidePoint{w.bounds.midX(), w.bounds.y + w.bounds.height * 0.4};
  // The window is on the screen once its grey shows at its edge and inside.
  std::optional<Screenshot> bare;
  ASSERT_TRUE(pumpUntil(
      [&] {
        bare = shoot();
        return bare && isTargetGrey(bare->at(edgePoint.x, edgePoint.y)) &&
               isTargetGrey(bare->at(insidePoint.x, insidePoint.y));
      },
      10));

  auto overlay = Overlay::create(*platform);
  int stops = 0;
  overlay->show(
      {"overlay-target", "Overlay Target", target.pid()}, target.id(), [&] { ++stops; }, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return overlay->glowPanel()->alpha() == 1 && overlay->pillPanel()->alpha() == 1; }, 5));

  Rect pill = *overlay->currentPillFrame();
  double cx = pill.maxX() - 22, cy = pill.y + 22;
  int discGrey = int(overlay->pill()->stop().discColor().red * 255);
  int squareGrey = int(overlay->pill()->stop().squareColor().red * 255);
  // Shown once the compositor has drawn both: the line on the edge and the
  // Stop disc.
  std::optional<Screenshot> shot;
  pumpUntil(
      [&] {
        shot = shoot();
        return shot && difference(shot->at(edgePoint.x, edgePoint.y), bare->at(edgePoint.x, edgePoint.y)) > 60 &&
               std::abs(shot->at(cx - 11, cy).g - discGrey) <= 30;
      },
      5);
  ASSERT_TRUE(shot);
  // The line along the window's edge is plain to see; the inside keeps
  // close to the window's own grey.
  auto edge = shot->at(edgePoint.x, edgePoint.y), middle = shot->at(insidePoint.x, insidePoint.y);
  EXPECT_GT(difference(edge, bare->at(edgePoint.x, edgePoint.y)), 60) << "left edge " << edge;
  EXPECT_LT(difference(middle, bare->at(insidePoint.x, insidePoint.y)), 60) << "inside " << middle;
  // The pill: the Stop disc, with its square in the middle.
  auto disc = shot->at(cx - 11, cy), square = shot->at(cx, cy);
  EXPECT_NEAR(disc.g, discGrey, 30) << "disc " << disc;
  EXPECT_NEAR(square.g, squareGrey, 30) << "square " << square;
  // The label's text, under the sweep.
  Rect label = overlay->pill()->labelFrame();
  int inked = 0;
  for (double y = pill.y + 44 - label.maxY(); y < pill.y + 44 - label.y; ++y)
    for (double x = pill.x + label.x; x < pill.x + label.maxX(); ++x)
      inked += std::abs(shot->at(x, y).g - shot->at(pill.x + 30, pill.y + 3).g) > 60;
  EXPECT_GT(inked, 60) << "label " << overlay->pill()->labelText();
  std::cout << "window " << w.bounds.x << "," << w.bounds.y << " " << w.bounds.width << "x" << w.bounds.height
            << "; pill " << pill.x << "," << pill.y << " " << pill.width << "x" << pill.height << "; edge " << edge
            << ", inside " << middle << ", disc " << disc << ", square " << square << "\n";

  // The pill and glow go with the window.
  ASSERT_EQ(runPumping({"xdotool", "windowmove", std::to_string(target.id()), "400", "200"}), 0);
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto now = windowOf(target.id());
        return now && now->bounds.x != w.bounds.x && overlay->glowPanel()->frame() == overlay->flipped(now->bounds);
      },
      5));
  WindowInfo moved = *windowOf(target.id());
  Rect movedPill = *overlay->currentPillFrame();
  EXPECT_EQ(movedPill.x - pill.x, moved.bounds.x - w.bounds.x);
  pumpUntil(
      [&] {
        shot = shoot();
        return shot &&
               difference(shot->at(moved.bounds.x + 1, moved.bounds.midY()), bare->at(edgePoint.x, edgePoint.y)) > 60 &&
               std::abs(shot->at(movedPill.maxX() - 22 - 11, movedPill.y + 22).g - discGrey) <= 30;
      },
      5);
  ASSERT_TRUE(shot);
  edge = shot->at(moved.bounds.x + 1, moved.bounds.midY());
  EXPECT_GT(difference(edge, bare->at(edgePoint.x, edgePoint.y)), 60) << "left edge after the move " << edge;
  disc = shot->at(movedPill.maxX() - 22 - 11, movedPill.y + 22);
  EXPECT_NEAR(disc.g, discGrey, 30) << "disc after the move " << disc;

  // Hidden, nothing of it is left on the screen.
  overlay->hide();
  ASSERT_TRUE(pumpUntil([&] { return !overlay->glowPanel()->isOnScreen(); }, 2));
  pumpUntil(
      [&] {
        shot = shoot();
        return shot &&
               difference(shot->at(moved.bounds.x + 1, moved.bounds.midY()), bare->at(edgePoint.x, edgePoint.y)) < 10;
      },
      5);
  ASSERT_TRUE(shot);
  edge = shot->at(moved.bounds.x + 1, moved.bounds.midY());
  EXPECT_LT(difference(edge, bare->at(edgePoint.x, edgePoint.y)), 10) << "left edge after hiding " << edge;
  EXPECT_LT(difference(shot->at(movedPill.maxX() - 33, movedPill.y + 22), bare->at(edgePoint.x + 300, edgePoint.y)), 10)
      << "where the pill was";
  EXPECT_EQ(stops, 0);
}

TEST_F(OverlayOnDesktop, StopButtonPressesOnClickAndThroughAccessibility) {
  TargetWindow target(800, 500, 150, 150);
  ASSERT_NE(target.id(), 0u);
  ASSERT_TRUE(pumpUntil([&] { return windowOf(target.id()).has_value(); }, 10));
  auto overlay = Overlay::create(*platform);
  int stops = 0;
  overlay->show(
      {"overlay-target", "Overlay Target", target.pid()}, target.id(), [&] { ++stops; }, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return overlay->pillPanel()->alpha() == 1; }, 5));
  Rect pill = *overlay->currentPillFrame();
  // Clickable once the Stop disc is on the screen.
  int discGrey = int(overlay->pill()->stop().discColor().red * 255);
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto shot = shoot();
        return shot && std::abs(shot->at(pill.maxX() - 22 - 11, pill.y + 22).g - discGrey) <= 30;
      },
      5));
  std::string x = std::to_string(int(pill.maxX() - 22)), y = std::to_string(int(pill.y + 22));
  ASSERT_EQ(runPumping({"xdotool", "mousemove", x, y, "click", "1"}), 0);
  EXPECT_TRUE(pumpUntil([&] { return stops == 1; }, 5));

  // A click the bot makes on the pill goes through it.
  EXPECT_TRUE(overlay->letClickThrough({pill.maxX() - 22, pill.y + 22}));
  ASSERT_EQ(runPumping({"xdotool", "click", "1"}), 0);
  settle();
  EXPECT_EQ(stops, 1);
  // Once the half second is over, the pill takes the mouse again.
  EXPECT_TRUE(pumpUntil(
      [&] {
        if (stops < 2) runPumping({"xdotool", "click", "1"});
        return stops == 2;
      },
      5));

  std::string seen;
  int status = runPumping({"/usr/bin/python3", here + "/press_stop.py", std::to_string(getpid())}, &seen);
  EXPECT_EQ(status, 0) << seen;
  EXPECT_EQ(seen, "push button | Stop | Stop (Esc)\n");
  EXPECT_TRUE(pumpUntil([&] { return stops == 3; }, 5));
}

// Counts what the tap delivers, on the way to the watcher.
class CountingTap final : public EventTap {
 public:
  explicit CountingTap(EventTap& tap) : tap_(tap) {}
  bool create(std::function<void(const TapEvent&)> callback) override {
    return tap_.create([this, callback](const TapEvent& e) {
      if (e.type == tapevent::keyDown) seen.push_back(e);
      callback(e);
    });
  }
  void enable() override { tap_.enable(); }
  std::vector<TapEvent> seen;

 private:
  EventTap& tap_;
};

TEST_F(OverlayOnDesktop, AnotherClientsEscapeStopsTheBotAndTheHelpersOwnDoesNot) {
  CountingTap tap(platform->eventTap);
  auto watcher = EscapeWatcher::create(platform->loop, platform->accessibility, tap);
  int escapes = 0;
  watcher->setIsWanted([] { return true; });
  watcher->start([&] { ++escapes; });
  ASSERT_TRUE(pumpUntil([&] { return watcher->isInstalled(); }, 5)) << "no accessibility on this desktop";

  // The bot presses Escape: posted by the helper, with its marker.
  std::thread bot([&] {
    SyntheticEvent key;
    key.kind = SyntheticEvent::Kind::key;
    key.keyCode = 53;
    key.userData = ownEventMarker;
    key.keyDown = true;
    platform->events.post(key);
    key.keyDown = false;
    platform->events.post(key);
  });
  bot.join();
  ASSERT_TRUE(pumpUntil([&] { return tap.seen.size() == 1; }, 5));
  EXPECT_EQ(tap.seen[0].keyCode, 53);
  EXPECT_EQ(tap.seen[0].userData, ownEventMarker);
  EXPECT_EQ(escapes, 0);

  // Another program presses a letter, then Escape: only Escape stops.
  ASSERT_EQ(runPumping({"xdotool", "key", "a", "Escape"}), 0);
  ASSERT_TRUE(pumpUntil([&] { return tap.seen.size() == 3; }, 5));
  EXPECT_NE(tap.seen[1].keyCode, 53);
  EXPECT_EQ(tap.seen[2].keyCode, 53);
  EXPECT_EQ(tap.seen[2].userData, 0);
  EXPECT_EQ(escapes, 1);
  settle();
  EXPECT_EQ(tap.seen.size(), 3u);
}

// Counts the frames a panel draws of the glow.
class CountingGlow final : public View {
 public:
  explicit CountingGlow(Clock& clock) : glow(clock) {}
  Layer picture(Size size) override {
    ++frames;
    Layer p = glow.picture(size);
    // The first beam's turn: it differs from frame to frame while the glow
    // moves.
    if (p.sublayers.size() > 1 && !p.sublayers[1].sublayers.empty()) turns.insert(p.sublayers[1].sublayers[0].rotation);
    return p;
  }
  bool isAnimating() override { return glow.isAnimating(); }
  void setMoving(bool moving) {
    glow.setMoving(moving);
    setNeedsDisplay();
  }
  GlowView glow;
  int frames = 0;
  std::set<double> turns;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(OverlayOnDesktop, MovingGlowDrawsFramesAndAStillOneDrawsNone) {
  CountingGlow view(platform->clock);
  // Hooked to the view before the panel, so the panel goes first.
  auto panel = platform->ui.makePanel(view, PanelStyle{.ignoresMouse = true});
  panel->setFrame({100, 100, 1000, 600});
  panel->animateAlpha(1, 0);
  panel->orderFront();
  ASSERT_TRUE(pumpUntil([&] { return panel->isOnScreen() && view.frames > 0; }, 5));

  view.setMoving(true);
  int before = view.frames;
  std::size_t turnsBefore = view.turns.size();
  double cpu = cpuSeconds(), start = platform->clock.now();
  // Moving: frame after frame, each with the beams turned further.
  EXPECT_TRUE(pumpUntil([&] { return view.frames - before >= 10 && view.turns.size() >= turnsBefore + 5; }, 10))
      << view.frames - before << " frames, " << view.turns.size() - turnsBefore << " different turns";
  double seconds = platform->clock.now() - start, used = cpuSeconds() - cpu;
  std::cout << "moving glow 1000x600: " << (view.frames - before) / seconds << " frames/s, " << 100 * used / seconds
            << " % of one core\n";

  // Stopping draws the paused picture once.
  int atStop = view.frames;
  view.setMoving(false);
  ASSERT_TRUE(pumpUntil([&] { return view.frames > atStop; }, 5));
  settle();
  before = view.frames;
  cpu = cpuSeconds();
  start = platform->clock.now();
  // A still glow draws nothing at all: "no frame" has no event to wait on,
  // so the loop runs for a while and the frames are counted.
  pumpFor(1.5);
  seconds = platform->clock.now() - start;
  used = cpuSeconds() - cpu;
  std::cout << "still glow: " << view.frames - before << " frames, " << 100 * used / seconds << " % of one core\n";
  EXPECT_EQ(view.frames, before);
}

// An application whose icon exists only as a vector picture (gedit's): the
// pill gets it at the size asked for, drawn like the toolkit draws it, and
// the vector loader's library stays out of the helper's memory.
TEST_F(OverlayOnDesktop, VectorIconIsDrawnOutsideTheHelperAsTheToolkitDrawsIt) {
  const int pixels = 48;
  ImageRef icon = platform->ui.loadIcon("org.gnome.gedit", pixels);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, pixels);
  EXPECT_EQ(icon->height, pixels);
  {
    std::ifstream maps("/proc/self/maps");
    std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("librsvg"), std::string::npos);
  }
  // The toolkit's own drawing of the same icon, here in the test.
  GtkIconInfo* info =
      gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), "org.gnome.gedit", pixels, GTK_ICON_LOOKUP_FORCE_SIZE);
  ASSERT_TRUE(info);
  std::string file = gtk_icon_info_get_filename(info);
  EXPECT_NE(file.find(".svg"), std::string::npos) << file;
  GdkPixbuf* own = gtk_icon_info_load_icon(info, nullptr);
  g_object_unref(info);
  ASSERT_TRUE(own);
  ASSERT_EQ(gdk_pixbuf_get_width(own), icon->width);
  ASSERT_EQ(gdk_pixbuf_get_height(own), icon->height);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(own));
  int worst = 0;
  long total = 0;
  const guchar* data = gdk_pixbuf_read_pixels(own);
  int stride = gdk_pixbuf_get_rowstride(own);
  for (int r = 0; r < icon->height; ++r)
    for (int c = 0; c < icon->width; ++c) {
      const guchar* p = data + std::size_t(r) * stride + std::size_t(c) * 4;
      const std::uint8_t* q = icon->at(c, r);
      for (int k = 0; k < 4; ++k) {
        int expected = k == 3 ? p[3] : (p[k] * p[3] + 127) / 255;  // premultiplied, as images are
        int d = std::abs(expected - int(q[k]));
        worst = std::max(worst, d);
        total += d;
      }
    }
  g_object_unref(own);
  EXPECT_LE(worst, 2) << "mean " << double(total) / (pixels * pixels * 4);
}

}  // namespace
}  // namespace vellora
