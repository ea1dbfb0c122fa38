// Screenshots from a real X server (scripts/desktop run -- ctest -L desktop):
// solid-coloured windows of other processes (this program started again as
// a painter) and of this process itself, captured through the X11 backend
// and compared with the server's own pixels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/Apps.h"
#include "apps/WindowList.h"
#include "capture/Base64.h"
#include "capture/Capture.h"
#include "capture/Jpeg.h"
#include "capture/Wait.h"
#include "platform/sim/SimDesktop.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/x11/X11Screens.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"
#include "tests/harness/Deadline.h"
#include "wire/HelperError.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

extern char** environ;

namespace vellora::x11 {
namespace {

struct Painted {
  int x, y, width, height;
  std::uint32_t rgb;
  bool overrideRedirect = false;
  // Above 0: a window with an alpha channel, no decorations, and corners
  // rounded with this radius in pixels, clear outside it.
  int radius = 0;
};

// Premultiplied ARGB of a rounded rectangle, edge pixels by 8 x 8 coverage.
std::vector<std::uint32_t> roundedPixels(const Painted& p) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(p.width) * p.height);
  const double r = p.radius;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      int inside = 0;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          double px = x + (i + 0.5) / 8, py = y + (j + 0.5) / 8;
          double cx = std::clamp(px, r, p.width - r), cy = std::clamp(py, r, p.height - r);
          inside += (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
        }
      std::uint32_t a = static_cast<std::uint32_t>(std::lround(inside * 255.0 / 64));
      auto channel = [&](int shift) { return ((p.rgb >> shift & 0xFF) * a + 127) / 255 << shift; };
      out[static_cast<std::size_t>(y) * p.width + x] = a << 24 | channel(16) | channel(8) | channel(0);
    }
  return out;
}

// Maps plain windows of one colour each, with _NET_WM_PID and a position the
// manager honours, on a connection of the caller's own.
class Painter {
 public:
  explicit Painter(const std::vector<Painted>& windows, std::string wmClass = "CapturePainter")
      : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
    long pid = getpid();
    for (const auto& p : windows) {
      XSetWindowAttributes a{};
      a.background_pixel = p.rgb;
      a.override_redirect = p.overrideRedirect;
      Window w;
      XVisualInfo argb{};
      if (p.radius > 0 && XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &argb)) {
        a.colormap = XCreateColormap(display_, root, argb.visual, AllocNone);
        a.background_pixel = 0;
        a.border_pixel = 0;
        a.event_mask = ExposureMask;
        w = XCreateWindow(display_, root, p.x, p.y, p.width, p.height, 0, 32, InputOutput, argb.visual,
                          CWBackPixel | CWBorderPixel | CWColormap | CWEventMask | CWOverrideRedirect, &a);
        long motif[5] = {2, 0, 0, 0, 0};  // decorations: none
        Atom hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
        XChangeProperty(display_, w, hints, hints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(motif), 5);
        rounded_.push_back({w, p, roundedPixels(p)});
      } else {
        w = XCreateWindow(display_, root, p.x, p.y, p.width, p.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect, &a);
      }
      XSizeHints hints{};
      hints.flags = USPosition | USSize;
      hints.x = p.x, hints.y = p.y, hints.width = p.width, hints.height = p.height;
      XSetWMNormalHints(display_, w, &hints);
      XChangeProperty(display_, w, pidAtom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid),
                      1);
      XStoreName(display_, w, "capture test");
      std::string instance = "capture-painter";
      XClassHint hint{instance.data(), wmClass.data()};
      XSetClassHint(display_, w, &hint);
      XMapRaised(display_, w);
      ids_.push_back(w);
    }
    XSync(display_, False);
  }
  ~Painter() {
    if (display_) XCloseDisplay(display_);
  }
  const std::vector<Window>& ids() const { return ids_; }

  // Draws the round-cornered windows again whenever the server asks, until
  // standard input ends.
  void serveUntilInputEnds() {
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(display_), POLLIN, 0}};
    for (;;) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == Expose && event.xexpose.count == 0) draw(event.xexpose.window);
      }
      if (poll(fds, 2, -1) < 0) return;
      if (fds[0].revents) {
        char byte;
        if (read(0, &byte, 1) <= 0) return;
      }
    }
  }

 private:
  struct Rounded {
    Window window;
    Painted painted;
    std::vector<std::uint32_t> pixels;
  };
  void draw(Window w) {
    for (auto& r : rounded_) {
      if (r.window != w) continue;
      XImage* image = XCreateImage(display_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(r.pixels.data()),
                                   r.painted.width, r.painted.height, 32, r.painted.width * 4);
      GC gc = XCreateGC(display_, w, 0, nullptr);
      XPutImage(display_, w, gc, image, 0, 0, 0, 0, r.painted.width, r.painted.height);
      XFreeGC(display_, gc);
      image->data = nullptr;
      XDestroyImage(image);
      XFlush(display_);
    }
  }

  Display* display_;
  std::vector<Window> ids_;
  std::vector<Rounded> rounded_;
};

// This program started again with --paint: another process with windows.
class PainterProcess {
 public:
  explicit PainterProcess(const std::vector<Painted>& windows, std::string wmClass = "CapturePainter") {
    std::ostringstream spec;
    for (const auto& p : windows)
      spec << p.x << ' ' << p.y << ' ' << p.width << ' ' << p.height << ' ' << p.rgb << ' ' << p.radius << ' ';
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string self = "/proc/self/exe", flag = "--paint", text = spec.str();
    char* args[] = {self.data(), flag.data(), text.data(), wmClass.data(), nullptr};
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    stdin_ = in[1];
  }
  ~PainterProcess() {
    close(stdin_);  // the painter ends when its input does
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

int paintUntilInputEnds(const char* spec, const char* wmClass) {
  std::istringstream in(spec);
  std::vector<Painted> windows;
  Painted p{};
  while (in >> p.x >> p.y >> p.width >> p.height >> p.rgb >> p.radius) windows.push_back(p);
  Painter painter(windows, wmClass);
  if (painter.ids().empty()) return 1;
  painter.serveUntilInputEnds();
  return 0;
}

class CaptureOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // Keep the pointer (drawn into pictures, not into the server's own) out
    // of the areas compared.
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 1900, 1060);
    setWallpaper(wallpaper);
  }

  // A flat wallpaper the way wallpaper setters announce one, so that the
  // compositor and the helper both draw it.
  void setWallpaper(std::uint32_t rgb) {
    Window root = DefaultRootWindow(display_);
    int s = DefaultScreen(display_);
    Pixmap pixmap =
        XCreatePixmap(display_, root, DisplayWidth(display_, s), DisplayHeight(display_, s), DefaultDepth(display_, s));
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, pixmap, gc, 0, 0, DisplayWidth(display_, s), DisplayHeight(display_, s));
    XFreeGC(display_, gc);
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
      XChangeProperty(display_, root, XInternAtom(display_, name, False), XA_PIXMAP, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pixmap), 1);
    XSetWindowBackgroundPixmap(display_, root, pixmap);
    XClearWindow(display_, root);
    XSync(display_, False);
    harness::eventually([&] { return near(serverPixels(), 5, 5, rgb, 0); }, harness::within(std::chrono::seconds(5)));
  }
  static constexpr std::uint32_t wallpaper = 0x506070;
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // The listed windows of a process once it has `count` of them on screen.
  std::vector<WindowInfo> windowsOf(pid_t pid, std::size_t count) {
    std::vector<WindowInfo> mine;
    harness::eventually([&] {
      mine.clear();
      for (const auto& w : onScreenWindows(windows_))
        if (w.pid == pid) mine.push_back(w);
      return mine.size() >= count;
    });
    return mine;
  }

  // The root's pixels, read by this program's own connection.
  Picture serverPixels() {
    int s = DefaultScreen(display_);
    int w = DisplayWidth(display_, s), h = DisplayHeight(display_, s);
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, w, h, AllPlanes, ZPixmap);
    Picture p;
    if (!image) return p;
    p.width = w, p.height = h, p.stride = w * 4;
    p.pixels.resize(static_cast<std::size_t>(p.stride) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&p.pixels[y * p.stride], image->data + y * image->bytes_per_line, p.stride);
    for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 0xFF;
    XDestroyImage(image);
    return p;
  }

  // Whether the server's own pixel shows the colour, once the compositor
  // has caught up.
  bool showsOnScreen(int x, int y, std::uint32_t rgb) {
    return harness::eventually([&] { return near(serverPixels(), x, y, rgb, 2); });
  }

  static Picture decoded(const Json& result) {
    auto bytes = base64::decode(result.at("image").get<std::string>());
    EXPECT_TRUE(bytes);
    auto picture = bytes ? jpeg::decode(*bytes) : std::nullopt;
    EXPECT_TRUE(picture);
    return picture.value_or(Picture{});
  }

  static bool near(const Picture& p, int x, int y, std::uint32_t rgb, int tolerance = 12) {
    const std::uint8_t* px = p.pixel(x, y);
    return std::abs(px[0] - int(rgb & 0xFF)) <= tolerance && std::abs(px[1] - int(rgb >> 8 & 0xFF)) <= tolerance &&
           std::abs(px[2] - int(rgb >> 16 & 0xFF)) <= tolerance;
  }

  // Mean absolute difference per channel over the whole picture.
  static double meanDifference(const Picture& a, const Picture& b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        for (int c = 0; c < 3; ++c) sum += std::abs(a.pixel(x, y)[c] - b.pixel(x, y)[c]);
    return sum / (3.0 * a.width * a.height);
  }

  Display* display_ = nullptr;
  X11Context context_;
  X11WindowServer windows_{context_};
  X11Workspace workspace_{context_};
  X11ScreenCapture service_{context_};
  sim::SimDesktop rest_;
  Platform platform_{rest_.loop, rest_.loop,    rest_.accessibility, windows_,       workspace_,
                     service_,   rest_.screens, rest_.events,        rest_.eventTap, rest_.ui};
  Capture capture_{platform_};
};

Picture pixels(int width, int height, const std::vector<std::uint32_t>& argb) {
  Picture p;
  p.width = width, p.height = height, p.stride = width * 4;
  for (std::uint32_t v : argb)
    for (int shift : {0, 8, 16, 24}) p.pixels.push_back(static_cast<std::uint8_t>(v >> shift));
  return p;
}

std::vector<std::uint32_t> values(const Picture& p) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < p.pixels.size(); i += 4)
    out.push_back(p.pixels[i] | p.pixels[i + 1] << 8 | p.pixels[i + 2] << 16 | std::uint32_t(p.pixels[i + 3]) << 24);
  return out;
}

// The reduction needs no desktop: each output pixel is the average of the
// source area it covers.
TEST(AreaReductionTest, AveragesTheAreaEachPixelCovers) {
  static const struct {
    const char* what;
    int width, height;
    std::vector<std::uint32_t> source;
    int toWidth, toHeight;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"two by two into one", 2, 2, {0xFF000000, 0xFF000000, 0xFF0000FF, 0xFFFFFFFF}, 1, 1, {0xFF404080}},
      {"thirds", 3, 1, {0xFF000000, 0xFF000000 | 150, 0xFF000000 | 255}, 2, 1, {0xFF000000 | 50, 0xFF000000 | 220}},
      {"alpha too", 2, 1, {0x00000000, 0xFFFFFFFF}, 1, 1, {0x80808080}},
      {"same size is a copy", 2, 1, {0x12345678, 0x9ABCDEF0}, 2, 1, {0x12345678, 0x9ABCDEF0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(values(X11ScreenCapture::scaled(pixels(c.width, c.height, c.source), c.toWidth, c.toHeight)), c.expected);
  }
}

TEST(AreaReductionTest, KeepsFlatColoursExactAndThinStrokesAtTheirWeight) {
  std::vector<std::uint32_t> flat(1920 * 40, 0xFF3C7AB4);
  Picture out = X11ScreenCapture::scaled(pixels(1920, 40, flat), 1568, 33);
  EXPECT_EQ(values(out), std::vector<std::uint32_t>(1568 * 33, 0xFF3C7AB4));

  // One-pixel dark columns every 10 pixels: the darkness of a row is kept,
  // spread over the pixels each column falls into, none dropped.
  std::vector<std::uint32_t> strokes(1920 * 4, 0xFFFFFFFF);
  for (int y = 0; y < 4; ++y)
    for (int x = 5; x < 1920; x += 10) strokes[y * 1920 + x] = 0xFF000000;
  Picture reduced = X11ScreenCapture::scaled(pixels(1920, 4, strokes), 1568, 3);
  double darkness = 0;
  int touched = 0;
  for (int x = 0; x < 1568; ++x) {
    darkness += 255 - reduced.pixel(x, 1)[0];
    touched += reduced.pixel(x, 1)[0] < 255;
  }
  EXPECT_NEAR(darkness, 192 * 255 * 1568.0 / 1920, 192);
  EXPECT_GE(touched, 192);
}

TEST_F(CaptureOnDesktopTest, DisplayScreenshotIsTheServersPictureScaledDown) {
  PainterProcess painter({{100, 120, 500, 300, 0xC03020}, {900, 500, 400, 300, 0x2040D0}});
  ASSERT_EQ(windowsOf(painter.pid(), 2).size(), 2u);
  for (const auto& w : windowsOf(painter.pid(), 2)) {
    ASSERT_TRUE(showsOnScreen(int(w.bounds.midX()), int(w.bounds.midY()), w.bounds.x < 500 ? 0xC03020 : 0x2040D0));
  }
  Json r = capture_.display("t");
  Picture picture = decoded(r);
  int s = DefaultScreen(display_);
  const double width = DisplayWidth(display_, s), height = DisplayHeight(display_, s);
  const double scale = std::min(1568 / std::max(width, height), 1.0);
  EXPECT_EQ(picture.width, static_cast<int>(width * scale));
  EXPECT_EQ(picture.height, static_cast<int>(height * scale));
  EXPECT_EQ(r["width"], picture.width);

  Picture server = X11ScreenCapture::scaled(serverPixels(), picture.width, picture.height);
  ASSERT_EQ(server.width, picture.width);
  if (const char* dump = std::getenv("VELLORA_CAPTURE_DUMP")) {
    for (auto [name, p] : {std::pair{"helper", &picture}, {"server", &server}}) {
      auto bytes = jpeg::encode(*p, 0.9);
      FILE* f = std::fopen((std::string(dump) + "/" + name + ".jpg").c_str(), "wb");
      if (f && bytes) std::fwrite(bytes->data(), 1, bytes->size(), f);
      if (f) std::fclose(f);
    }
  }
  EXPECT_LT(meanDifference(picture, server), 3.0);
  for (const auto& w : windowsOf(painter.pid(), 2)) {
    Point centre = w.bounds.centre();
    int x = static_cast<int>(centre.x * scale), y = static_cast<int>(centre.y * scale);
    EXPECT_TRUE(near(picture, x, y, near(server, x, y, 0xC03020) ? 0xC03020 : 0x2040D0)) << w.id;
  }
}

TEST_F(CaptureOnDesktopTest, AppScreenshotCoversTheUnionOfItsWindowsAndShowsNoOtherApp) {
  PainterProcess app({{200, 150, 300, 200, 0x20B040}, {600, 450, 250, 220, 0xE0C020}});
  auto windows = windowsOf(app.pid(), 2);
  ASSERT_EQ(windows.size(), 2u);
  Rect united = windows[0].bounds.united(windows[1].bounds);
  // Another application's window over the middle of the area.
  PainterProcess other(
      {{static_cast<int>(united.midX()) - 40, static_cast<int>(united.midY()) - 40, 80, 80, 0xFF00FF}});
  ASSERT_EQ(windowsOf(other.pid(), 1).size(), 1u);

  Json r = capture_.appWindows("t", ResolvedApp{"painter", "Painter", app.pid()});
  EXPECT_EQ(r["width"], static_cast<int>(united.width));
  EXPECT_EQ(r["height"], static_cast<int>(united.height));
  EXPECT_EQ(capture_.screenPoint("t", 0, 0), united.origin());
  Picture picture = decoded(r);
  for (const auto& w : windows) {
    Point c = w.bounds.centre();
    EXPECT_FALSE(near(picture, int(c.x - united.x), int(c.y - united.y), 0xFF00FF));
  }
  for (int dy = -30; dy <= 30; dy += 15)
    for (int dx = -30; dx <= 30; dx += 15)
      EXPECT_FALSE(near(picture, int(united.width / 2) + dx, int(united.height / 2) + dy, 0xFF00FF, 40));
}

TEST_F(CaptureOnDesktopTest, OwnWindowsNeverAppearInTheDisplayPicture) {
  PainterProcess person({{300, 200, 700, 500, 0x3070C0}});
  ASSERT_EQ(windowsOf(person.pid(), 1).size(), 1u);
  // A managed window and an overlay-like override-redirect window of this
  // very process, on top of the person's window.
  Painter own({{400, 300, 200, 150, 0xFF00FF}, {700, 400, 150, 150, 0x00FFFF, true}});
  ASSERT_GE(windowsOf(getpid(), 2).size(), 2u);

  ASSERT_TRUE(showsOnScreen(500, 375, 0xFF00FF));
  ASSERT_TRUE(showsOnScreen(775, 475, 0x00FFFF));
  Json r = capture_.display("t");
  Picture picture = decoded(r);
  Point a = capture_.screenPoint("t", 0, 0);
  EXPECT_EQ(a, (Point{0, 0}));
  double ppp = picture.width / static_cast<double>(DisplayWidth(display_, DefaultScreen(display_)));
  for (Point p : {Point{500, 375}, Point{775, 475}, Point{420, 320}, Point{840, 540}}) {
    SCOPED_TRACE(::testing::Message() << p.x << ", " << p.y);
    EXPECT_TRUE(near(picture, int(p.x * ppp), int(p.y * ppp), 0x3070C0));
  }
}

// The wallpaper is kept from one picture to the next only while the root
// names the same pixmap: a new one shows at once.
TEST_F(CaptureOnDesktopTest, NewWallpaperShowsInTheNextPicture) {
  EXPECT_TRUE(near(decoded(capture_.display("t")), 10, 10, wallpaper));
  setWallpaper(0x30A050);
  EXPECT_TRUE(near(decoded(capture_.display("t")), 10, 10, 0x30A050));
}

// The pointer's own image, blended over the flat wallpaper exactly where the
// server says it is: at the display's corner (partly outside), and across
// the rows a quarter and half way down, where a picture drawn in parts
// meets.
TEST_F(CaptureOnDesktopTest, PointerIsDrawnIntoTheDisplayPictureWhereItIs) {
  const int s = DefaultScreen(display_);
  const int width = DisplayWidth(display_, s), height = DisplayHeight(display_, s);
  static const struct {
    const char* what;
    double x, y;  // as parts of the display's size
  } cases[] = {{"top-left corner", 0, 0}, {"a quarter down", 0.3, 0.25}, {"half way down", 0.7, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int px = static_cast<int>(c.x * width), py = static_cast<int>(c.y * height);
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, px, py);
    XSync(display_, False);
    XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(cursor->x, px);
    ASSERT_EQ(cursor->y, py);

    ContentFilter filter;
    filter.displayID = service_.mainDisplayID();
    CaptureConfiguration config;
    config.width = width, config.height = height, config.showsCursor = true;
    Picture picture = wait<Picture>([&](auto done) { service_.captureImage(filter, config, std::move(done)); });
    ASSERT_EQ(picture.height, height);

    int drawn = 0, above = 0, below = 0;
    for (int y = 0; y < cursor->height; ++y)
      for (int x = 0; x < cursor->width; ++x) {
        int sx = cursor->x - cursor->xhot + x, sy = cursor->y - cursor->yhot + y;
        if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
        auto argb = static_cast<std::uint32_t>(cursor->pixels[y * cursor->width + x]);
        std::uint32_t alpha = argb >> 24;
        for (int k = 0; k < 3; ++k) {
          std::uint32_t under = wallpaper >> (8 * k) & 0xFF, over = argb >> (8 * k) & 0xFF;
          auto expected = std::min<std::uint32_t>(255, over + (under * (255 - alpha) + 127) / 255);
          ASSERT_EQ(picture.pixel(sx, sy)[k], expected) << sx << ", " << sy;
        }
        if (alpha == 0) continue;
        ++drawn;
        above += sy < py;
        below += sy >= py;
      }
    XFree(cursor);
    EXPECT_GT(drawn, 0);
    if (py > 0) {
      EXPECT_TRUE(above > 0 && below > 0) << "the pointer's image lies across row " << py;
    }
  }
}

// The rows the service tells as final while it reduces are the picture's
// final rows: what is encoded from them on the way is byte for byte the
// encoding of the picture it completes with.
TEST_F(CaptureOnDesktopTest, RowsToldWhileReducingEncodeToThePicturesOwnJpeg) {
  PainterProcess painter({{150, 90, 700, 500, 0xC03020}, {600, 400, 900, 600, 0x2040D0}});
  ASSERT_EQ(windowsOf(painter.pid(), 2).size(), 2u);
  const int s = DefaultScreen(display_);
  const double width = DisplayWidth(display_, s), height = DisplayHeight(display_, s);
  const double scale = std::min(1568 / std::max(width, height), 1.0);
  ContentFilter filter;
  filter.displayID = service_.mainDisplayID();
  CaptureConfiguration config;
  config.width = static_cast<int>(width * scale), config.height = static_cast<int>(height * scale);
  config.showsCursor = true;
  auto early = std::make_shared<jpeg::BandedEncoding>(Capture::qualityLadder[0]);
  config.rows = early;
  Picture picture = wait<Picture>([&](auto done) { service_.captureImage(filter, config, std::move(done)); });
  auto told = early->take(picture);
  ASSERT_TRUE(told) << "no rows were told while reducing";
  EXPECT_EQ(*told, jpeg::encode(picture, Capture::qualityLadder[0]));
}

TEST_F(CaptureOnDesktopTest, PicturePixelMapsToTheScreenPointShowingIt) {
  PainterProcess app({{313, 211, 401, 257, 0xD04010}});
  auto windows = windowsOf(app.pid(), 1);
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_TRUE(showsOnScreen(int(windows[0].bounds.midX()), int(windows[0].bounds.midY()), 0xD04010));
  // The whole display, scaled: the first pixel of the window's colour on a
  // row through its middle maps back to the window's left edge.
  Picture picture = decoded(capture_.display("t"));
  Picture server = serverPixels();
  int s = DefaultScreen(display_);
  double ppp = picture.width / static_cast<double>(DisplayWidth(display_, s));
  int row = static_cast<int>(windows[0].bounds.midY() * ppp);
  int column = -1;
  for (int x = 0; x < picture.width && column < 0; ++x)
    if (near(picture, x, row, 0xD04010, 20)) column = x;
  ASSERT_GE(column, 0);
  Point p = capture_.screenPoint("t", column + 0.5, row + 0.5);
  EXPECT_TRUE(near(server, int(p.x), int(p.y), 0xD04010, 20)) << p.x << ", " << p.y;
  // Where the client area begins on screen: the first server pixel of the
  // colour on that row.
  int edge = -1;
  for (int x = 0; x < server.width && edge < 0; ++x)
    if (near(server, x, int(p.y), 0xD04010, 0)) edge = x;
  EXPECT_NEAR(p.x, edge, 1.5 / ppp);
}

TEST_F(CaptureOnDesktopTest, CornerRadiusOfAWindowComesFromItsOwnAlpha) {
  PainterProcess painter({{200, 200, 300, 200, 0x4080C0, false, 12}, {700, 200, 300, 200, 0x4080C0}});
  auto windows = windowsOf(painter.pid(), 2);
  ASSERT_EQ(windows.size(), 2u);
  auto measure = [&](std::uint32_t id) {
    auto answer = std::make_shared<std::promise<std::optional<double>>>();
    auto future = answer->get_future();
    Capture::cornerRadius(service_, id, [answer](std::optional<double> r) { answer->set_value(r); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };
  // Listed front to back: the square window was mapped last.
  std::uint32_t square = windows[0].id, round = windows[1].id;
  Rect roundBounds = windows[1].bounds;
  if (windows[0].bounds.x < windows[1].bounds.x) std::swap(square, round), roundBounds = windows[0].bounds;
  // The painter draws the round window when the server first exposes it.
  ASSERT_TRUE(showsOnScreen(int(roundBounds.midX()), int(roundBounds.midY()), 0x4080C0));
  EXPECT_EQ(measure(round), 12);
  EXPECT_EQ(measure(square), 0);
  EXPECT_EQ(measure(0x7fffffff), std::nullopt);
}

// A desktop entry with the host application's identifier that claims
// windows of one WM_CLASS, in a data folder of its own for as long as the
// object lives.
class HostEntry {
 public:
  explicit HostEntry(const std::string& wmClass) {
    char pattern[] = "/tmp/vellora-capture-host-XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder_ = pattern;
    std::filesystem::create_directories(folder_ + "/applications");
    std::ofstream(folder_ + "/applications/" + Apps::hostBundleIdentifier() + ".desktop")
        << "[Desktop Entry]\nType=Application\nName=Vellora\nExec=/bin/true\nStartupWMClass=" << wmClass << "\n";
    if (const char* old = std::getenv("XDG_DATA_HOME")) previous_ = old;
    setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  ~HostEntry() {
    if (previous_)
      setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
  std::optional<std::string> previous_;
};

TEST_F(CaptureOnDesktopTest, HostApplicationsWindowsNeverAppearInTheDisplayPicture) {
  HostEntry entry("VelloraHostTest");
  PainterProcess person({{300, 200, 700, 500, 0x3070C0}});
  PainterProcess host({{450, 300, 300, 200, 0xFF8000}}, "VelloraHostTest");
  ASSERT_EQ(windowsOf(person.pid(), 1).size(), 1u);
  auto hostWindows = windowsOf(host.pid(), 1);
  ASSERT_EQ(hostWindows.size(), 1u);
  ASSERT_EQ(workspace_.runningApplication(host.pid())->bundleIdentifier, Apps::hostBundleIdentifier());
  Point centre = hostWindows[0].bounds.centre();
  // The window manager may keep a newly mapped window of another client
  // below the focused one; the host's window must be on top to show that the
  // picture leaves it out.
  XRaiseWindow(display_, hostWindows[0].id);
  XSync(display_, False);
  ASSERT_TRUE(showsOnScreen(int(centre.x), int(centre.y), 0xFF8000));

  Picture picture = decoded(capture_.display("t"));
  double ppp = picture.width / static_cast<double>(DisplayWidth(display_, DefaultScreen(display_)));
  EXPECT_TRUE(near(picture, int(centre.x * ppp), int(centre.y * ppp), 0x3070C0));
}

// Two monitors side by side on the one screen, for as long as the object
// lives.
class SplitScreen {
 public:
  SplitScreen(Display* d, int split) : display_(d) {
    int s = DefaultScreen(d);
    const int width = DisplayWidth(d, s), height = DisplayHeight(d, s);
    add("capture-left", 0, split, height, true);
    add("capture-right", split, width - split, height, false);
    XSync(d, False);
  }
  ~SplitScreen() {
    for (Atom name : names_) XRRDeleteMonitor(display_, DefaultRootWindow(display_), name);
    XSync(display_, False);
  }
  bool active() const { return names_.size() == 2; }

 private:
  void add(const char* name, int x, int width, int height, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
    if (!m) return;
    m->name = XInternAtom(display_, name, False);
    m->primary = primary;
    m->x = x, m->y = 0, m->width = width, m->height = height;
    m->mwidth = width / 4, m->mheight = height / 4;
    XRRSetMonitor(display_, DefaultRootWindow(display_), m);
    names_.push_back(m->name);
    XFree(m);
  }
  Display* display_;
  std::vector<Atom> names_;
};

TEST_F(CaptureOnDesktopTest, AppSpanningTwoMonitorsIsCutToTheOneHoldingItsCentre) {
  SplitScreen split(display_, 960);
  ASSERT_TRUE(split.active());
  harness::eventually([&] { return service_.displayBounds(service_.mainDisplayID()).width == 960; },
                      harness::within(std::chrono::seconds(5)));
  ASSERT_EQ(service_.displayBounds(service_.mainDisplayID()), (Rect{0, 0, 960, 1080}));
  X11Screens screens(context_);
  auto list = screens.screens();
  // The primary first; the output's own monitor may still be listed too.
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].frame, (Rect{0, 0, 960, 1080}));
  EXPECT_EQ(list[1].frame, (Rect{960, 0, 960, 1080}));

  // Centre right of the split: the right monitor, and only its part.
  PainterProcess app({{700, 300, 600, 300, 0x30A0A0}});
  auto windows = windowsOf(app.pid(), 1);
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_GT(windows[0].bounds.midX(), 960);
  ASSERT_LT(windows[0].bounds.minX(), 960);
  Json r = capture_.appWindows("t", ResolvedApp{"painter", "Painter", app.pid()});
  EXPECT_EQ(r["width"], static_cast<int>(windows[0].bounds.maxX() - 960));
  EXPECT_EQ(r["height"], static_cast<int>(windows[0].bounds.height));
  EXPECT_EQ(capture_.screenPoint("t", 0, 0), (Point{960, windows[0].bounds.y}));

  // The whole display the person works on is the monitor of the front
  // window, here the right one, at one pixel per point.
  r = capture_.display("t");
  EXPECT_EQ(r["width"], 960);
  EXPECT_EQ(r["height"], 1080);
  EXPECT_EQ(capture_.screenPoint("t", 0, 0), (Point{960, 0}));
}

}  // namespace
}  // namespace vellora::x11

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--paint") == 0) return vellora::x11::paintUntilInputEnds(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
