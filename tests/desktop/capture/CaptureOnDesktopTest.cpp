// Screenshots from a real X server (scripts/desktop run -- ctest -L desktop):
// solid-coloured windows of other processes (this program started again as
// a painter) and of this process itself, captured through the X11 backend
// and compared with the server's own pixels.
#include "platform/x11/X11CaptureScale.h"
#include "tests/desktop/capture/CaptureDesktop.h"

namespace vellora::x11 {
namespace {

using namespace capturetest;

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

// Noise leaves no two neighbouring pixels alike, so a tap or a channel taken
// from the wrong place shows; the reduction's rounding keeps every value
// within one of the exact average.
TEST(AreaReductionTest, StaysWithinOneOfTheExactAverageOnNoise) {
  static const struct {
    int width, height, toWidth, toHeight;
  } cases[] = {{1920, 48, 1568, 39}, {2560, 40, 1568, 24}, {1571, 9, 1568, 8}, {3840, 30, 1568, 12}};
  std::uint32_t state = 12345;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " to " << c.toWidth << "x" << c.toHeight);
    std::vector<std::uint32_t> noise(static_cast<std::size_t>(c.width) * c.height);
    for (auto& v : noise) v = state = state * 1664525u + 1013904223u;
    Picture source = pixels(c.width, c.height, noise);
    Picture out = X11ScreenCapture::scaled(source, c.toWidth, c.toHeight);
    const double rx = double(c.width) / c.toWidth, ry = double(c.height) / c.toHeight;
    int worst = 0;
    for (int oy = 0; oy < c.toHeight; ++oy)
      for (int ox = 0; ox < c.toWidth; ++ox) {
        double sum[4] = {0, 0, 0, 0};
        const double y0 = oy * ry, y1 = (oy + 1) * ry, x0 = ox * rx, x1 = (ox + 1) * rx;
        for (int y = int(y0); y < std::min(c.height, int(std::ceil(y1))); ++y)
          for (int x = int(x0); x < std::min(c.width, int(std::ceil(x1))); ++x) {
            double w =
                (std::min(y1, y + 1.0) - std::max(y0, double(y))) * (std::min(x1, x + 1.0) - std::max(x0, double(x)));
            for (int k = 0; k < 4; ++k) sum[k] += w * source.pixel(x, y)[k];
          }
        for (int k = 0; k < 4; ++k)
          worst = std::max(worst, std::abs(int(std::lround(sum[k] / (rx * ry))) - int(out.pixel(ox, oy)[k])));
      }
    EXPECT_LE(worst, 1);
  }
}

// A display's picture is made with its bytes unset, so the reduction must
// write every byte of its output, also where the source comes in strip by
// strip (and after a failed strip, when the rest is opened at once):
// outputs that held zeros and that held 0xA5 before come out alike.
TEST(AreaReductionTest, WritesEveryByteOfItsOutputWhateverItHeld) {
  static const struct {
    const char* what;
    int width, height, toWidth, toHeight;
    bool opaque;
    std::vector<int> strips;  // rows opened at each step; empty: all in at once
  } cases[] = {
      {"a display", 1920, 1080, 1568, 882, true, {}},
      {"a display in four strips", 1920, 1080, 1568, 882, true, {270, 540, 810, 1080}},
      {"a failed second strip opens the rest", 1920, 1080, 1568, 882, true, {270, 1080}},
      {"odd sizes", 1001, 333, 777, 251, false, {}},
      {"the same size is a copy", 640, 48, 640, 48, true, {10, 48}},
  };
  std::uint32_t state = 99;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> noise(static_cast<std::size_t>(c.width) * c.height);
    for (auto& v : noise) v = state = state * 1664525u + 1013904223u;
    const Picture source = pixels(c.width, c.height, noise);
    const capture::PixelView view{source.pixels.data(), source.width, source.height,
                                  static_cast<std::size_t>(source.stride)};
    auto reduced = [&](std::uint8_t held) {
      Picture out = capture::unsetPicture(c.toWidth, c.toHeight);
      std::fill(out.pixels.begin(), out.pixels.end(), held);
      std::function<void(const BandPool::Open&)> arriving;
      if (!c.strips.empty())
        arriving = [&](const BandPool::Open& open) {
          for (int rows : c.strips) open(rows);
        };
      capture::reduce(view, out.pixels.data(), static_cast<std::size_t>(out.stride), out.width, out.height, c.opaque,
                      arriving);
      return out.pixels;
    };
    EXPECT_TRUE(reduced(0x00) == reduced(0xA5));
  }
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
  if (argc == 4 && std::strcmp(argv[1], "--paint") == 0)
    return vellora::x11::capturetest::paintUntilInputEnds(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
