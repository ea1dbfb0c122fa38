// What the layer painter's parts share: its cache entry for an image and
// small Cairo helpers. Private to X11UiPaint*.cpp.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/x11/X11UiPaint.h"

namespace vellora::x11::paint {

// Surfaces not used for this many frames are let go.
inline constexpr unsigned keepFrames = 240;

inline bool isWhole(const Rect& r) { return r.x <= 0 && r.y <= 0 && r.width >= 1 && r.height >= 1; }

inline void roundedRect(cairo_t* cr, double w, double h, double radius) {
  radius = std::clamp(radius, 0.0, std::min(w, h) / 2);
  if (radius <= 0) {
    cairo_rectangle(cr, 0, 0, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, w - radius, h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Moves into a layer's own bounds: origin at their lower left, y up.
inline void enter(cairo_t* cr, const Layer& layer) {
  cairo_translate(cr, layer.position.x, layer.position.y);
  if (layer.rotation != 0) cairo_rotate(cr, layer.rotation);
  if (layer.scale.width != 1 || layer.scale.height != 1) cairo_scale(cr, layer.scale.width, layer.scale.height);
  cairo_translate(cr, -layer.bounds.width / 2, -layer.bounds.height / 2);
}

// Inside the current layer: origin at the top left, y down, for images and
// text whose rows go down.
inline void flipDown(cairo_t* cr, double height) {
  cairo_translate(cr, 0, height);
  cairo_scale(cr, 1, -1);
}

inline bool degenerate(const Layer& layer) {
  return !(layer.bounds.width > 0) || !(layer.bounds.height > 0) || !(layer.scale.width != 0) ||
         !(layer.scale.height != 0);
}

// The device-pixel box of the current layer's bounds.
struct Box {
  double x0, y0, x1, y1;
};
inline Box deviceBox(cairo_t* cr, double w, double h) {
  double xs[4] = {0, w, 0, w}, ys[4] = {0, 0, h, h};
  Box b{1e300, 1e300, -1e300, -1e300};
  for (int i = 0; i < 4; ++i) {
    double x = xs[i], y = ys[i];
    cairo_user_to_device(cr, &x, &y);
    b.x0 = std::min(b.x0, x);
    b.y0 = std::min(b.y0, y);
    b.x1 = std::max(b.x1, x);
    b.y1 = std::max(b.y1, y);
  }
  return b;
}

// The device pixels a rectangle of the current user space touches, for an
// axis-aligned transformation.
inline cairo_rectangle_int_t devicePixels(cairo_t* cr, const Rect& r) {
  double x0 = r.x, y0 = r.y, x1 = r.maxX(), y1 = r.maxY();
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  int l = int(std::floor(std::min(x0, x1) + 1e-6)), t = int(std::floor(std::min(y0, y1) + 1e-6));
  int rt = int(std::ceil(std::max(x0, x1) - 1e-6)), b = int(std::ceil(std::max(y0, y1) - 1e-6));
  return {l, t, std::max(0, rt - l), std::max(0, b - t)};
}

// Clips to whole device pixels: pixman then takes its fast region paths.
inline void clipToRegion(cairo_t* cr, const cairo_region_t* region) {
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  }
  cairo_restore(cr);  // the path stays, in device space
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr);
}

inline bool axisAligned(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  return m.xy == 0 && m.yx == 0;
}

inline void setColor(cairo_t* cr, const Color& c, double alpha) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}

}  // namespace vellora::x11::paint

namespace vellora::x11 {

struct LayerPainter::Cached {
  std::weak_ptr<const Image> source;
  cairo_surface_t* surface = nullptr;
  unsigned lastUsed = 0;
  // For nine-part masks: whether the centre is clear, and how deep the
  // non-clear part of each edge reaches (image points).
  bool coverKnown = false;
  bool centreClear = false;
  double left = 0, right = 0, top = 0, bottom = 0;
  // Where the image is not clear (image pixels).
  bool hullKnown = false;
  std::vector<Point> hull;
  // That hull grown by the reach of the filter last used.
  double grownBy = -1;
  std::vector<Point> grown;
  ~Cached() {
    if (surface) cairo_surface_destroy(surface);
  }
};

}  // namespace vellora::x11
