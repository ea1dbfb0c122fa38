// What a panel's window holds on the X server while its view animates: the
// frames are handed to the window piece by piece (only what changed, and
// whole while the panel fades), so the window is read back and compared,
// pixel for pixel, with the last picture painted whole.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "../DesktopHarness.h"
#include "../MainLoopPump.h"
#include "overlay/GlowView.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11UiPaint.h"

namespace vellora {
namespace {

using desktop::pumpUntil;

// The moving glow until asked to freeze; then it freezes on the next frame
// in which only the line moved (the tint kept its step), and from then on
// gives that picture, which the panel finds unchanged and draws no more.
class FreezingGlow final : public View {
 public:
  explicit FreezingGlow(Clock& clock) : glow(clock) {}
  Layer picture(Size size) override {
    ++asked;
    if (frozen) return *last;
    std::uint64_t tint = last ? last->sublayers[0].stamp : 0;
    last = glow.picture(size);
    frozen = freeze && last->sublayers[0].stamp == tint;
    return *last;
  }
  bool isAnimating() override { return glow.isAnimating(); }
  GlowView glow;
  std::optional<Layer> last;
  bool freeze = false, frozen = false;
  int asked = 0;
};

// Premultiplied ARGB pixels of the panel's window (depth 32), as the
// compositor takes them.
std::vector<std::uint32_t> windowPixels(std::uint32_t window, int w, int h) {
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  std::vector<std::uint32_t> out;
  XImage* image = XGetImage(d, window, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (!image) return out;
  if (image->bits_per_pixel == 32) {
    out.resize(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y)
      std::memcpy(&out[std::size_t(y) * std::size_t(w)], image->data + std::size_t(y) * image->bytes_per_line,
                  std::size_t(w) * 4);
  }
  XDestroyImage(image);
  return out;
}

TEST(PanelPixelsOnDesktop, WindowHoldsTheWholeLastFrameAfterFadingInAndMoving) {
  if (!desktop::onDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/desktop run)";
  auto x11 = x11::X11Desktop::create();
  Platform platform = x11->platform();
  FreezingGlow view(platform.clock);
  auto panel = platform.ui.makePanel(view, PanelStyle{.ignoresMouse = true});
  const int w = 900, h = 560;
  panel->setFrame({240, 180, double(w), double(h)});
  panel->orderFront();
  // Faded frames (each one whole), then frames drawn over them: the first
  // of those must bring the faded pixels up too, not only what moved.
  view.glow.setMoving(true);
  panel->animateAlpha(1, 0.3);
  ASSERT_TRUE(pumpUntil([&] { return panel->alpha() == 1; }, 5));
  // Long enough for tint steps and many line-only frames.
  int asked = view.asked;
  ASSERT_TRUE(pumpUntil([&] { return view.asked >= asked + 12; }, 5));
  view.freeze = true;
  ASSERT_TRUE(pumpUntil([&] { return view.frozen; }, 5));
  asked = view.asked;
  // A tick that saw the frozen picture drew nothing more; then the X server
  // has everything the panel sent.
  ASSERT_TRUE(pumpUntil([&] { return view.asked >= asked + 2; }, 5));
  gdk_display_sync(gdk_display_get_default());

  std::vector<std::uint32_t> shown = windowPixels(panel->number(), w, h);
  ASSERT_EQ(shown.size(), std::size_t(w) * std::size_t(h));
  x11::LayerPainter painter;
  cairo_surface_t* whole = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  painter.paint(whole, *view.last, {double(w), double(h)});
  int differing = 0, firstX = -1, firstY = -1;
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(whole) +
                                                       std::size_t(y) * cairo_image_surface_get_stride(whole));
    for (int x = 0; x < w; ++x)
      if (row[x] != shown[std::size_t(y) * std::size_t(w) + std::size_t(x)]) {
        if (differing++ == 0) firstX = x, firstY = y;
      }
  }
  cairo_surface_destroy(whole);
  EXPECT_EQ(differing, 0) << "first at (" << firstX << ", " << firstY << ")";
}

}  // namespace
}  // namespace vellora
