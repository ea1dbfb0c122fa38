// What a picture of a real X server holds besides the windows: the
// wallpaper, the pointer, the rows encoded while the picture is made, and
// a window's own corners (scripts/desktop run -- ctest -L desktop).
#include "tests/desktop/capture/CaptureDesktop.h"

namespace vellora::x11 {
namespace {

using namespace capturetest;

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

}  // namespace
}  // namespace vellora::x11
