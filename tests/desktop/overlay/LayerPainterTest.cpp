// The Cairo compositor of layer trees, on client-side surfaces: needs no
// display. Pictures come from the real overlay views.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "overlay/GlowView.h"
#include "overlay/PillView.h"
#include "platform/sim/SimLoop.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Ui.h"
#include "platform/x11/X11UiPaint.h"
#include "platform/x11/X11UiPaintPixels.h"

// Fontconfig keeps its font cache for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vellora {
namespace {

struct Surface {
  explicit Surface(Size size) : s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(size.width), int(size.height))) {}
  ~Surface() { cairo_surface_destroy(s); }
  // Alpha at a pixel, rows from the top.
  int alpha(int x, int y) const {
    auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s) +
                                                       std::size_t(y) * cairo_image_surface_get_stride(s));
    return int(row[x] >> 24);
  }
  // Pixels in a box darker than half grey and mostly opaque.
  int darkIn(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s) +
                                                         std::size_t(y) * cairo_image_surface_get_stride(s));
      for (int x = x0; x < x1; ++x) {
        std::uint32_t p = row[x];
        int a = int(p >> 24), g = int((p >> 8) & 0xFF);
        n += a > 200 && g < 128;
      }
    }
    return n;
  }
  cairo_surface_t* s;
};

// The swells' paths come from a random source; comparisons of two ways of
// drawing the same moment use fixed ones, so every run draws the same paths.
glow::Random seeded(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); };
}

TEST(LayerPainter, GlowLineFollowsTheRoundedOutlineAndTheInsideStaysFaint) {
  sim::SimLoop loop;
  GlowView glow(loop);
  x11::LayerPainter painter;
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "moving" : "still");
    glow.setMoving(moving);
    loop.advance(2.5);
    Surface out({400, 300});
    painter.paint(out.s, glow.picture({400, 300}), {400, 300});
    // The line: opaque-ish at the edge, gone a few points in.
    EXPECT_GT(out.alpha(0, 150), 140);
    EXPECT_GT(out.alpha(200, 1), 140);
    EXPECT_LT(out.alpha(6, 150), 90);
    // Outside the rounded corner nothing; the inside only a faint tint.
    EXPECT_EQ(out.alpha(0, 0), 0);
    EXPECT_EQ(out.alpha(399, 299), 0);
    EXPECT_LT(out.alpha(200, 150), 60);
  }
}

// A pill for "Calculator" on a simulated clock, fitted to a wide screen.
struct FittedPill {
  sim::SimLoop loop;
  x11::X11Context context;
  x11::X11Ui ui{context};
  PillView pill{ui, loop, [] {}};
  FittedPill() {
    pill.setApp("Calculator", nullptr);
    pill.fit(1000);
  }
};

TEST(LayerPainter, PillLabelShowsStillAndUnderTheSweepAndStopIsWhereThePictureSays) {
  FittedPill fitted;
  sim::SimLoop& loop = fitted.loop;
  PillView& pill = fitted.pill;
  Size view = pill.viewSize();
  Rect label = pill.labelFrame();
  ASSERT_GT(label.width, 100);
  x11::LayerPainter painter;
  // The label box in the surface's rows (from the top).
  int x0 = int(24 + label.x), x1 = int(24 + label.maxX());
  int y0 = int(view.height - 24 - label.maxY()), y1 = int(view.height - 24 - label.y);
  for (bool moving : {false, true}) {
    SCOPED_TRACE(moving ? "sweeping" : "still");
    pill.setMoving(moving);
    loop.advance(1.0);
    Surface out(view);
    painter.paint(out.s, pill.picture(view), view);
    EXPECT_GT(out.darkIn(x0, y0, x1, y1), 60);
    ASSERT_EQ(painter.controls().size(), 1u);
    const auto& stop = painter.controls()[0];
    EXPECT_EQ(stop.control.name, "Stop");
    EXPECT_EQ(stop.frame, (Rect{view.width - 24 - 37, view.height - 24 - 7 - 30, 30, 30}));
    // The disc is dark on a light desktop; its square light.
    int cx = int(stop.frame.midX()), cy = int(stop.frame.midY());
    EXPECT_GT(out.darkIn(cx - 13, cy - 1, cx - 8, cy + 1), 8);
    EXPECT_EQ(out.darkIn(cx - 2, cy - 2, cx + 2, cy + 2), 0);
  }
  // Compact: no label drawn.
  pill.fit(100);
  Surface compact(pill.viewSize());
  painter.paint(compact.s, pill.picture(pill.viewSize()), pill.viewSize());
  EXPECT_EQ(painter.controls()[0].frame.x, 24 + 47);
}

// The glow's tint and swells are drawn at a fraction of the resolution and
// scaled up; the picture must be the one drawn at full resolution, to within
// what the eye cannot tell on a faint tint. The shrunk-image path (a large
// picture shown small) must look like a filtered reduction too.
TEST(LayerPainter, ReducedResolutionTintMatchesTheFullResolutionPicture) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(seed);
    sim::SimLoop loop;
    GlowView glow(loop, seeded(seed));
    glow.setMoving(true);
    loop.advance(3.0);
    const Size size{640, 420};
    Layer reduced = glow.picture(size);
    Layer full = reduced;
    ASSERT_LT(reduced.sublayers[0].rasterScale, 1);
    full.sublayers[0].rasterScale = 1;
    // The tint alone: the line is the same in both.
    reduced.sublayers.resize(1);
    full.sublayers.resize(1);
    x11::LayerPainter painter;
    Surface a(size), b(size);
    painter.paint(a.s, reduced, size);
    painter.paint(b.s, full, size);
    int worst = 0;
    long total = 0;
    auto* pa = cairo_image_surface_get_data(a.s);
    auto* pb = cairo_image_surface_get_data(b.s);
    int stride = cairo_image_surface_get_stride(a.s);
    for (int y = 0; y < int(size.height); ++y)
      for (int x = 0; x < int(size.width) * 4; ++x) {
        int d = std::abs(int(pa[y * stride + x]) - int(pb[y * stride + x]));
        worst = std::max(worst, d);
        total += d;
      }
    double mean = double(total) / (size.width * size.height * 4);
    // The worst pixel lies on the outline, where the reduced mask's soft edge
    // is a few pixels wide; over the whole picture the two agree closely.
    EXPECT_LE(worst, 64) << "mean " << mean;
    EXPECT_LT(mean, 1.0) << "worst " << worst;
  }
}

// Differences between two surfaces of one size, over every byte.
struct Difference {
  int worst = 0;
  double mean = 0;
  long changed = 0;  // pixels that differ at all
  long outside = 0;  // of those, the ones outside `region`
};
Difference compare(const Surface& a, const Surface& b, const cairo_region_t* region = nullptr) {
  Difference d;
  int w = cairo_image_surface_get_width(a.s), h = cairo_image_surface_get_height(a.s);
  int stride = cairo_image_surface_get_stride(a.s);
  auto* pa = cairo_image_surface_get_data(a.s);
  auto* pb = cairo_image_surface_get_data(b.s);
  long total = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      bool differs = false;
      for (int k = 0; k < 4; ++k) {
        int v = std::abs(int(pa[y * stride + 4 * x + k]) - int(pb[y * stride + 4 * x + k]));
        d.worst = std::max(d.worst, v);
        total += v;
        differs = differs || v;
      }
      d.changed += differs;
      if (differs && region && !cairo_region_contains_point(region, x, y)) ++d.outside;
    }
  d.mean = double(total) / (double(w) * h * 4);
  return d;
}

// One frame drawn over the last one in `kept`: it must equal the frame
// painted whole, and nothing outside the painter's damage may have changed.
// Returns that damage.
const cairo_region_t* drawOverLastFrame(x11::LayerPainter& incremental, x11::LayerPainter& whole, Surface& kept,
                                        const Layer& picture, Size size) {
  Surface previous(size);
  cairo_surface_flush(kept.s);
  std::memcpy(cairo_image_surface_get_data(previous.s), cairo_image_surface_get_data(kept.s),
              std::size_t(cairo_image_surface_get_stride(kept.s)) * std::size_t(size.height));
  cairo_surface_mark_dirty(previous.s);
  incremental.update(kept.s, picture, size);
  Surface fresh(size);
  whole.paint(fresh.s, picture, size);
  EXPECT_EQ(compare(kept, fresh).worst, 0);
  const cairo_region_t* damage = incremental.damage();
  EXPECT_EQ(compare(kept, previous, damage).outside, 0);
  return damage;
}

// Frame after frame, drawing only what changed into the last frame gives
// the very picture a whole redraw gives, and what it reports as changed
// holds every pixel that did; between two steps of the tint that is only
// the outline band.
TEST(LayerPainter, UpdatedFramesEqualWholeFramesAndReportWhatChanged) {
  sim::SimLoop loop;
  GlowView glow(loop);
  x11::LayerPainter incremental, whole;
  const Size size{500, 340};
  Surface kept(size);
  glow.setMoving(true);
  int small = 0;
  for (int frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE(frame);
    if (frame == 6) glow.setCorner(16);  // new masks: a new tint
    loop.advance(0.05);
    const cairo_region_t* damage = drawOverLastFrame(incremental, whole, kept, glow.picture(size), size);
    cairo_rectangle_int_t extents;
    cairo_region_get_extents(damage, &extents);
    long area = 0;
    for (int i = 0; i < cairo_region_num_rectangles(damage); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(damage, i, &r);
      area += long(r.width) * r.height;
    }
    if (area < long(size.width * size.height) / 8) ++small;
  }
  // The tint steps every other frame at 20 frames a second.
  EXPECT_GE(small, 4);
}

// The pill's sweep moves only its label's mask: drawn into the last frame,
// only the label's rows are drawn again, and every frame is the one a
// whole redraw gives, also when the Stop button lights up under the mouse
// or the application's name changes.
TEST(LayerPainter, UpdatedPillFramesEqualWholeFramesAndRedrawOnlyTheLabel) {
  FittedPill fitted;
  sim::SimLoop& loop = fitted.loop;
  PillView& pill = fitted.pill;
  const Size size = pill.viewSize();
  x11::LayerPainter incremental, whole;
  Surface kept(size);
  pill.setMoving(true);
  int labelOnly = 0;
  for (int frame = 0; frame < 40; ++frame) {
    SCOPED_TRACE(frame);
    if (frame == 12) pill.controlEvent(StopButton::controlId, ControlEvent::mouseEntered);
    if (frame == 14) pill.controlEvent(StopButton::controlId, ControlEvent::mouseExited);
    if (frame == 20) pill.setApp("Text Editor", nullptr);
    loop.advance(0.05);
    const cairo_region_t* damage = drawOverLastFrame(incremental, whole, kept, pill.picture(size), size);
    ASSERT_EQ(incremental.controls().size(), 1u);
    // Within the label's rows (from the top) and the glyphs' reach.
    Rect label = pill.labelFrame();
    cairo_rectangle_int_t box{0, int(size.height - 24 - label.maxY()) - 16, int(size.width), int(label.height) + 32};
    cairo_region_t* outside = cairo_region_copy(damage);
    cairo_region_subtract_rectangle(outside, &box);
    labelOnly += frame > 0 && cairo_region_is_empty(outside);
    cairo_region_destroy(outside);
  }
  // All but the first frame, the two of the button and the one of the name.
  EXPECT_GE(labelOnly, 35);
}

// The tint moves in steps; each step must look like the smoothly moving
// tint of that moment, to within what the eye cannot tell on a faint tint.
TEST(LayerPainter, SteppedTintMatchesTheSmoothlyMovingOne) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(seed);
    sim::SimLoop loop;
    GlowView glow(loop, seeded(seed));
    glow.setMoving(true);
    const Size size{640, 420};
    x11::LayerPainter painter;
    int worst = 0;
    double mean = 0;
    for (double at : {0.099, 1.499, 4.799}) {
      loop.advance(at - glow.tau());
      Layer stepped = glow.picture(size);
      stepped.sublayers.resize(1);  // the tint alone
      Layer smooth = stepped;
      smooth.sublayers[0].stamp = 0;
      Layer& field = smooth.sublayers[0].sublayers[0];
      for (int i = 0; i < 5; ++i) {
        glow::SwellState s = glow::swellAt(i, glow.lives()[std::size_t(i)], glow.tau());
        field.sublayers[std::size_t(i)].position = s.position;
        field.sublayers[std::size_t(i)].opacity = s.opacity;
      }
      Surface a(size), b(size);
      painter.paint(a.s, stepped, size);
      painter.paint(b.s, smooth, size);
      Difference d = compare(a, b);
      worst = std::max(worst, d.worst);
      mean = std::max(mean, d.mean);
    }
    // The bounds the reduced-resolution tint is held to.
    EXPECT_LE(worst, 32) << "mean " << mean;
    EXPECT_LT(mean, 1.0) << "worst " << worst;
  }
}

// The painter skips work that changes no pixel: each image is composited
// only over the pixels its visible part can reach (a beam's wedge is clear
// over more than half its square), and the first layer on cleared pixels is
// copied instead of blended, without clearing them first. It also draws two
// things itself instead of through pixman: the outline band in one pass
// (background, beams, mask, blend) and the tint scaled back up. Over a
// table of sizes and moments, whole frames and frames drawn into the last
// one, the picture is the plain paint's. A turned image sampled over a
// smaller box, or by the painter's own loop, may take its nearest sample
// from the neighbouring pixel where a sample falls on a pixel's edge (cairo
// places the image's pixels relative to the box, in 16.16 fixed point):
// the beams' neighbouring samples differ by at most a few levels near the
// outline, on a few pixels in a thousand.
TEST(LayerPainter, ShortcutsPaintThePlainPicture) {
  struct Case {
    Size size;
    double corner;
  };
  const Case cases[] = {{{1100, 760}, 10}, {{640, 420}, 0}, {{333, 917}, 30}, {{90, 40}, 10}, {{2560, 1400}, 12}};
  const double moments[] = {0, 0.35, 2.5, 7.9, 13.05};
  std::printf("size        corner  moment  worst  mean    changed (whole | drawn into the last frame)\n");
  for (const Case& c : cases) {
    sim::SimLoop loop;
    GlowView glow(loop, seeded(7));
    glow.setCorner(c.corner);
    x11::LayerPainter quick, plain, quickKept, plainKept;
    plain.setShortcuts(false);
    plainKept.setShortcuts(false);
    Surface kept(c.size), plainFrame(c.size);
    for (double at : moments) {
      SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height << " at " << at);
      if (at > 0) glow.setMoving(true);
      loop.advance(at - glow.tau());
      Layer picture = glow.picture(c.size);
      Surface a(c.size), b(c.size);
      quick.paint(a.s, picture, c.size);
      plain.paint(b.s, picture, c.size);
      Difference whole = compare(a, b);
      quickKept.update(kept.s, picture, c.size);
      plainKept.update(plainFrame.s, picture, c.size);
      Difference drawn = compare(kept, plainFrame);
      std::printf("%4.0fx%-4.0f  %6.0f  %6.2f  %5d  %.4f  %5ld | %5d  %.4f  %5ld\n", c.size.width, c.size.height,
                  c.corner, at, whole.worst, whole.mean, whole.changed, drawn.worst, drawn.mean, drawn.changed);
      for (const Difference& d : {whole, drawn}) {
        EXPECT_LE(d.worst, 4) << "mean " << d.mean;
        EXPECT_LT(d.mean, 0.01) << "worst " << d.worst;
        EXPECT_LT(d.changed, long(c.size.width * c.size.height) / 200);
      }
    }
  }
}

// The swells are soft gradients: sampled by their nearest pixel they must
// give the picture that blending the four nearest gives.
TEST(LayerPainter, SwellsSampledByTheNearestPixelMatchTheBlendedOnes) {
  std::printf("size      seed  moment  worst  mean\n");
  for (Size size : {Size{1100, 760}, Size{640, 420}, Size{2560, 1400}}) {
    for (std::uint64_t seed : {1, 2, 3, 4}) {
      sim::SimLoop loop;
      GlowView glow(loop, seeded(seed));
      glow.setMoving(true);
      for (double at : {0.5, 3.0, 9.7}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << " seed " << seed << " at " << at);
        loop.advance(at - glow.tau());
        Layer nearest = glow.picture(size);
        nearest.sublayers.resize(1);  // the tint alone
        Layer blended = nearest;
        for (Layer& swell : blended.sublayers[0].sublayers[0].sublayers) {
          ASSERT_EQ(swell.magnificationFilter, Layer::Filter::nearest);
          swell.magnificationFilter = Layer::Filter::linear;
        }
        // Two painters: one would keep the first tint by its stamp.
        x11::LayerPainter one, other;
        Surface a(size), b(size);
        one.paint(a.s, nearest, size);
        other.paint(b.s, blended, size);
        Difference d = compare(a, b);
        std::printf("%4.0fx%-4.0f  %4d  %6.2f  %5d  %.4f\n", size.width, size.height, int(seed), at, d.worst, d.mean);
        // A few levels at most, on the faint tint; a tenth of one on average.
        EXPECT_LE(d.worst, 6) << "mean " << d.mean;
        EXPECT_LT(d.mean, 0.2) << "worst " << d.worst;
      }
    }
  }
}

// The painter scales a reduced-resolution picture back up itself; pixman
// scaling the same picture the same way (bilinear, edges padded) is the
// reference, to the level: over factors, placements, boxes that reach the
// padded edges or lie inside, and both ways of writing.
TEST(LayerPainter, MagnifiedPictureIsPixmansBilinearScale) {
  struct Case {
    int factor;
    int x0, y0;  // where the small picture's top-left pixel goes
    x11::PixelBox box;
    x11::pixels::Blend blend;
  };
  using B = x11::pixels::Blend;
  const Case cases[] = {
      {4, 0, 0, {0, 0, 300, 200}, B::replace}, {4, 0, 0, {0, 0, 300, 200}, B::over},
      {4, -3, 5, {7, 9, 151, 88}, B::replace}, {4, 2, 1, {290, 190, 300, 200}, B::replace},
      {4, 0, 0, {0, 37, 300, 41}, B::replace}, {4, 0, 0, {123, 0, 127, 200}, B::over},
      {2, 1, 0, {0, 0, 300, 200}, B::replace}, {8, -5, -7, {0, 0, 300, 200}, B::replace},
      {8, 0, 0, {13, 17, 250, 133}, B::over},  {16, 3, 3, {0, 0, 300, 200}, B::replace},
  };
  const int W = 300, H = 200;
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "factor " << c.factor << " at " << c.x0 << "," << c.y0 << " box " << c.box.x0
                                    << "," << c.box.y0 << "-" << c.box.x1 << "," << c.box.y1
                                    << (c.blend == B::over ? " over" : " replace"));
    // A small premultiplied picture of noise, and a target already holding
    // some, so a blend shows.
    int sw = W / c.factor + 2, sh = H / c.factor + 2;
    Surface small({double(sw), double(sh)}), mine({double(W), double(H)}), theirs({double(W), double(H)});
    auto fill = [&](cairo_surface_t* s, int divide) {
      cairo_surface_flush(s);
      auto* data = cairo_image_surface_get_data(s);
      int stride = cairo_image_surface_get_stride(s);
      for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
        for (int x = 0; x < cairo_image_surface_get_width(s); ++x) {
          std::uint32_t a = random() % 256 / std::uint32_t(divide);
          std::uint32_t r = random() % (a + 1), g = random() % (a + 1), b = random() % (a + 1);
          reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = a << 24 | r << 16 | g << 8 | b;
        }
      cairo_surface_mark_dirty(s);
    };
    fill(small.s, 1);
    fill(mine.s, 2);
    cairo_surface_flush(mine.s);
    std::memcpy(cairo_image_surface_get_data(theirs.s), cairo_image_surface_get_data(mine.s),
                std::size_t(cairo_image_surface_get_stride(mine.s)) * H);
    cairo_surface_mark_dirty(theirs.s);

    auto view = [](cairo_surface_t* s) {
      return x11::pixels::Image{reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s)),
                                cairo_image_surface_get_stride(s) / 4, cairo_image_surface_get_width(s),
                                cairo_image_surface_get_height(s)};
    };
    x11::pixels::magnify(view(small.s), c.factor, c.x0, c.y0, view(mine.s), c.box, c.blend);
    cairo_surface_mark_dirty(mine.s);

    cairo_t* cr = cairo_create(theirs.s);
    cairo_rectangle(cr, c.box.x0, c.box.y0, c.box.x1 - c.box.x0, c.box.y1 - c.box.y0);
    cairo_clip(cr);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(small.s);
    cairo_matrix_t m;
    cairo_matrix_init_scale(&m, 1.0 / c.factor, 1.0 / c.factor);
    cairo_matrix_translate(&m, -c.x0, -c.y0);
    cairo_pattern_set_matrix(p, &m);
    cairo_pattern_set_filter(p, CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, p);
    cairo_set_operator(cr, c.blend == B::replace ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
    cairo_destroy(cr);
    cairo_surface_flush(theirs.s);

    Difference d = compare(mine, theirs);
    EXPECT_EQ(d.worst, 0) << d.changed << " pixels differ, mean " << d.mean;
  }
}

}  // namespace
}  // namespace vellora
