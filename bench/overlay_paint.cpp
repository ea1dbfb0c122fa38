// One frame of the moving glow as the X11 panels composite it, on a
// client-side surface of a window's size, against the anchor every frame
// pays anyway: one full copy of the window's pixels (what handing a frame to
// GTK's buffer costs). Needs no display.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstring>

#include "overlay/GlowView.h"
#include "overlay/PillView.h"
#include "platform/sim/SimLoop.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Ui.h"
#include "platform/x11/X11UiPaint.h"

namespace {

using namespace vellora;

constexpr Size window{1100, 760};

// part: -1 the whole glow, 0 only its tint, 1 only its line; 10 the tint
// without its swells, 20 without its mask, 30 without either.
void GlowFrame(benchmark::State& state) {
  sim::SimLoop loop;
  GlowView glow(loop);
  glow.setMoving(true);
  x11::LayerPainter painter;
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(window.width), int(window.height));
  const int part = int(state.range(0));
  for (auto _ : state) {
    loop.advance(0.05);  // 20 frames a second
    Layer picture = glow.picture(window);
    if (part >= 0) {
      Layer only = picture.sublayers[std::size_t(part % 10)];
      if (part == 10) only.sublayers.clear();  // tint without swells
      if (part == 20) only.mask = nullptr;     // tint without mask
      if (part == 30) only.mask = nullptr, only.sublayers.clear();
      picture.sublayers = {only};
    }
    painter.paint(out, picture, window);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(out));
  }
  cairo_surface_destroy(out);
}
BENCHMARK(GlowFrame)->Arg(-1)->Arg(0)->Arg(1)->Arg(10)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond);

// Frames as the panel draws them while the glow moves: into the last frame,
// only what changed, with the tint kept between its steps. Reports the
// average frame and the pixels each sends to the X server.
void GlowUpdate(benchmark::State& state) {
  sim::SimLoop loop;
  GlowView glow(loop);
  glow.setMoving(true);
  x11::LayerPainter painter;
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(window.width), int(window.height));
  double sent = 0;
  for (auto _ : state) {
    loop.advance(0.05);
    painter.update(out, glow.picture(window), window);
    const cairo_region_t* damage = painter.damage();
    for (int i = 0, n = cairo_region_num_rectangles(damage); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(damage, i, &r);
      sent += double(r.width) * r.height;
    }
  }
  state.counters["sentShare"] =
      benchmark::Counter(sent / (window.width * window.height), benchmark::Counter::kAvgIterations);
  cairo_surface_destroy(out);
}
BENCHMARK(GlowUpdate)->Unit(benchmark::kMillisecond);

// The pill as its panel draws it while the label's sweep travels: the
// whole pill, every frame.
void PillFrame(benchmark::State& state) {
  sim::SimLoop loop;
  x11::X11Context context;
  x11::X11Ui ui(context);
  PillView pill(ui, loop, [] {});
  pill.setApp("Text Editor", nullptr);
  pill.fit(1000);
  pill.setMoving(true);
  Size size = pill.viewSize();
  x11::LayerPainter painter;
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(size.width), int(size.height));
  for (auto _ : state) {
    loop.advance(0.05);
    painter.update(out, pill.picture(size), size);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(out));
  }
  cairo_surface_destroy(out);
}
BENCHMARK(PillFrame)->Unit(benchmark::kMillisecond);

void FullFrameCopy(benchmark::State& state) {
  cairo_surface_t* from = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(window.width), int(window.height));
  cairo_surface_t* to = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(window.width), int(window.height));
  // A surface cairo knows to be clear would be copied for nothing.
  cairo_surface_flush(from);
  std::memset(cairo_image_surface_get_data(from), 0x40,
              std::size_t(cairo_image_surface_get_stride(from)) * std::size_t(window.height));
  cairo_surface_mark_dirty(from);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(to);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, from, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(to);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(to));
  }
  cairo_surface_destroy(from);
  cairo_surface_destroy(to);
}
BENCHMARK(FullFrameCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
