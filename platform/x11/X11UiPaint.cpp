#include "platform/x11/X11UiPaint.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/x11/X11UiPaintCover.h"
#include "platform/x11/X11UiPaintParts.h"

namespace vellora::x11 {

using namespace paint;

LayerPainter::LayerPainter() : pango_(pango_font_map_create_context(pango_cairo_font_map_get_default())) {}

LayerPainter::~LayerPainter() {
  if (pango_) g_object_unref(pango_);
  for (Raster& r : rasters_) cairo_surface_destroy(r.surface);
  if (reach_) cairo_region_destroy(reach_);
  if (damage_) cairo_region_destroy(damage_);
}

cairo_surface_t* LayerPainter::surfaceOf(const ImageRef& image) {
  auto& slot = images_[image.get()];
  if (slot && slot->source.lock() == image) {
    slot->lastUsed = frame_;
    return slot->surface;
  }
  slot = std::make_unique<Cached>();
  slot->source = image;
  slot->lastUsed = frame_;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image->width, image->height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int r = 0; r < image->height; ++r) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + std::size_t(r) * stride);
    for (int c = 0; c < image->width; ++c) {
      const std::uint8_t* p = image->at(c, r);
      row[c] = std::uint32_t(p[3]) << 24 | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    }
  }
  cairo_surface_mark_dirty(s);
  slot->surface = s;
  return s;
}

namespace {

// Everything of a layer but its mask and children.
bool sameOwn(const Layer& a, const Layer& b) {
  return a.bounds == b.bounds && a.position == b.position && a.rotation == b.rotation && a.scale == b.scale &&
         a.opacity == b.opacity && a.hidden == b.hidden && a.background == b.background &&
         a.cornerRadius == b.cornerRadius && a.masksToBounds == b.masksToBounds && a.contents == b.contents &&
         a.contentsCenter == b.contentsCenter && a.magnificationFilter == b.magnificationFilter &&
         a.gradient == b.gradient && a.text == b.text && a.control == b.control && a.rasterScale == b.rasterScale &&
         a.stamp == b.stamp;
}

bool sameMask(const Layer& a, const Layer& b) {
  return a.mask == b.mask || (a.mask && b.mask && samePicture(*a.mask, *b.mask));
}

}  // namespace

bool samePicture(const Layer& a, const Layer& b) {
  if (!sameOwn(a, b) || a.sublayers.size() != b.sublayers.size() || !sameMask(a, b)) return false;
  for (std::size_t i = 0; i < a.sublayers.size(); ++i)
    if (!samePicture(a.sublayers[i], b.sublayers[i])) return false;
  return true;
}

void LayerPainter::paint(cairo_surface_t* target, const Layer& root, Size size) {
  paintWithin(target, root, size, nullptr);
  lastTarget_ = nullptr;
}

void LayerPainter::paintWithin(cairo_surface_t* target, const Layer& root, Size size, const cairo_region_t* within) {
  ++frame_;
  controls_.clear();
  cairo_t* cr = cairo_create(target);
  if (within) clipToRegion(cr, within);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  flipDown(cr, size.height);
  // Nothing of the root's own is drawn before its first child.
  if (!root.sublayers.empty() && !root.background && !root.contents && !root.gradient && !root.text)
    ontoClear_ = &root.sublayers[0];
  drawLayer(cr, root, 1);
  ontoClear_ = nullptr;
  cairo_destroy(cr);
  cairo_surface_flush(target);
  forgetCaches();
}

void LayerPainter::forgetCaches() {
  std::erase_if(images_,
                [&](auto& e) { return e.second->source.expired() || frame_ - e.second->lastUsed > keepFrames; });
  std::erase_if(masks_,
                [&](auto& e) { return e.second->source.expired() || frame_ - e.second->lastUsed > keepFrames; });
  // A stamp not shown this frame has been replaced.
  std::erase_if(rasters_, [&](Raster& r) {
    if (r.lastUsed == frame_) return false;
    cairo_surface_destroy(r.surface);
    return true;
  });
}

void LayerPainter::update(cairo_surface_t* target, const Layer& root, Size size) {
  // A target shared with the X server is written only once it has read it.
  cairo_surface_flush(target);
  int width = cairo_image_surface_get_width(target), height = cairo_image_surface_get_height(target);
  cairo_rectangle_int_t whole{0, 0, width, height};
  std::size_t lead = 0;
  while (lead < root.sublayers.size() && root.sublayers[lead].stamp != 0) ++lead;
  // Only a root that is a plain frame around its children can be split.
  bool plain = lead > 0 && !root.hidden && root.opacity >= 1 && !root.mask && !(root.rasterScale < 1) &&
               !root.background && !root.contents && !root.gradient && !root.text && !root.control &&
               root.rotation == 0 && root.scale.width == 1 && root.scale.height == 1 &&
               root.bounds.width == size.width && root.bounds.height == size.height &&
               root.position.x == size.width / 2 && root.position.y == size.height / 2;
  if (damage_) cairo_region_destroy(damage_);
  damage_ = cairo_region_create_rectangle(&whole);
  if (!plain) {
    // The pill's sweep moves the mask of its label alone: the rest of the
    // capsule is drawn again for nothing.
    bool over = lead == 0 && shortcuts_ && lastTree_ && target == lastTarget_ &&
                lastKey_ == std::vector<std::uint64_t>{std::uint64_t(width), std::uint64_t(height)};
    if (over) {
      cairo_region_destroy(damage_);
      damage_ = cairo_region_create();
      cairo_t* cr = cairo_create(target);
      flipDown(cr, size.height);
      cairo_region_t* changed = cairo_region_create();
      addChanged(cr, *lastTree_, root, changed);
      cairo_destroy(cr);
      // Whole rows: pixman steps gradients and transformed images along a
      // row from where its span starts, so a span cut short on the left
      // rounds a little differently from the whole frame's.
      for (int i = 0, n = cairo_region_num_rectangles(changed); i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(changed, i, &r);
        cairo_rectangle_int_t rows{0, r.y, width, r.height};
        cairo_region_union_rectangle(damage_, &rows);
      }
      cairo_region_destroy(changed);
      cairo_region_intersect_rectangle(damage_, &whole);
    }
    paintWithin(target, root, size, over ? damage_ : nullptr);
    lastTree_ = root;
    lastKey_ = {std::uint64_t(width), std::uint64_t(height)};
    lastTarget_ = target;
    return;
  }
  lastTree_.reset();
  ++frame_;
  controls_.clear();
  std::vector<std::uint64_t> key{std::uint64_t(width), std::uint64_t(height)};
  for (std::size_t i = 0; i < lead; ++i) key.push_back(root.sublayers[i].stamp);
  cairo_t* cr = cairo_create(target);
  flipDown(cr, size.height);
  enter(cr, root);
  cairo_region_t* reach = cairo_region_create();
  for (std::size_t i = lead; i < root.sublayers.size(); ++i) addCoverage(cr, root.sublayers[i], reach);
  cairo_region_intersect_rectangle(reach, &whole);
  if (key == lastKey_ && target == lastTarget_ && reach_) {
    // What the others cover now, and what they covered last frame.
    cairo_region_destroy(damage_);
    damage_ = cairo_region_copy(reach);
    cairo_region_union(damage_, reach_);
  }
  if (reach_) cairo_region_destroy(reach_);
  reach_ = reach;
  lastKey_ = key;
  clipToRegion(cr, damage_);
  // A first layer drawn small over the whole view is copied onto every
  // pixel it covers, the clear ones too: clearing them first is work for
  // nothing.
  const Layer& first = root.sublayers[0];
  bool replacesAll = shortcuts_ && first.rasterScale > 0 && first.rasterScale < 1 && !first.hidden &&
                     first.opacity >= 1 && !degenerate(first) && first.rotation == 0 && first.scale.width == 1 &&
                     first.scale.height == 1 && first.frame() == Rect{0, 0, size.width, size.height};
  if (!replacesAll) {
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  }
  // The stamped ones too: those drawn small keep what they drew.
  ontoClear_ = &first;
  for (std::size_t i = 0; i < lead; ++i) drawLayer(cr, root.sublayers[i], 1);
  ontoClear_ = nullptr;
  for (std::size_t i = lead; i < root.sublayers.size(); ++i) drawLayer(cr, root.sublayers[i], 1);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  lastTarget_ = target;
  forgetCaches();
}

// Adds the device pixels a layer can draw on: only its outline band when an
// outline mask bounds it, else (conservatively) everything.
void LayerPainter::addCoverage(cairo_t* cr, const Layer& layer, cairo_region_t* region) {
  if (layer.hidden || degenerate(layer) || !(layer.opacity > 0)) return;
  cairo_save(cr);
  enter(cr, layer);
  std::vector<Rect> rects;
  if (layer.mask && axisAligned(cr) && maskCover(layer, rects)) {
    for (const Rect& r : rects) {
      cairo_rectangle_int_t p = devicePixels(cr, r);
      cairo_region_union_rectangle(region, &p);
    }
  } else {
    cairo_rectangle_int_t all{-(1 << 28), -(1 << 28), 1 << 29, 1 << 29};
    cairo_region_union_rectangle(region, &all);
  }
  cairo_restore(cr);
}

void LayerPainter::addExtent(cairo_t* cr, const Layer& layer, cairo_region_t* region) {
  if (layer.hidden || degenerate(layer)) return;
  cairo_save(cr);
  enter(cr, layer);
  Box b = deviceBox(cr, layer.bounds.width, layer.bounds.height);
  // Glyphs may reach a little past their line's box.
  double grow = layer.text ? std::ceil(layer.text->font.size) : 1;
  int x0 = int(std::floor(b.x0 - grow)), y0 = int(std::floor(b.y0 - grow));
  cairo_rectangle_int_t r{x0, y0, int(std::ceil(b.x1 + grow)) - x0, int(std::ceil(b.y1 + grow)) - y0};
  cairo_region_union_rectangle(region, &r);
  for (const Layer& child : layer.sublayers) addExtent(cr, child, region);
  cairo_restore(cr);
}

void LayerPainter::addChanged(cairo_t* cr, const Layer& was, const Layer& now, cairo_region_t* region) {
  if (!sameOwn(was, now) || !sameMask(was, now) || was.sublayers.size() != now.sublayers.size()) {
    addExtent(cr, was, region);
    addExtent(cr, now, region);
    return;
  }
  if (now.hidden || degenerate(now)) return;
  cairo_save(cr);
  enter(cr, now);
  for (std::size_t i = 0; i < now.sublayers.size(); ++i) addChanged(cr, was.sublayers[i], now.sublayers[i], region);
  cairo_restore(cr);
}

void LayerPainter::drawLayer(cairo_t* cr, const Layer& layer, double alpha) {
  if (layer.hidden || degenerate(layer)) return;
  alpha *= std::clamp(layer.opacity, 0.0, 1.0);
  cairo_save(cr);
  enter(cr, layer);
  if (layer.control) {
    Box b = deviceBox(cr, layer.bounds.width, layer.bounds.height);
    controls_.push_back({*layer.control, {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0}});
  }
  if (alpha > 0) {
    int parts = (layer.background ? 1 : 0) + (layer.contents ? 1 : 0) + (layer.gradient ? 1 : 0) +
                (layer.text ? 1 : 0) + int(layer.sublayers.size());
    if (layer.mask || layer.rasterScale < 1) {
      drawMasked(cr, layer, alpha);
    } else if (alpha < 1 && parts > 1) {
      cairo_push_group(cr);
      drawOwn(cr, layer, 1);
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, alpha);
    } else {
      drawOwn(cr, layer, alpha);
    }
  } else {
    // Still visit the children for their controls.
    for (const Layer& child : layer.sublayers) drawLayer(cr, child, 0);
  }
  cairo_restore(cr);
}

void LayerPainter::drawOwn(cairo_t* cr, const Layer& layer, double alpha) {
  double w = layer.bounds.width, h = layer.bounds.height;
  cairo_save(cr);
  if (layer.masksToBounds) {
    roundedRect(cr, w, h, layer.cornerRadius);
    cairo_clip(cr);
  }
  if (layer.background) {
    setColor(cr, *layer.background, alpha);
    roundedRect(cr, w, h, layer.cornerRadius);
    cairo_fill(cr);
  }
  if (layer.contents) drawImage(cr, layer, alpha);
  if (layer.gradient && !layer.gradient->stops.empty()) {
    const LinearGradient& g = *layer.gradient;
    cairo_pattern_t* p = cairo_pattern_create_linear(g.start.x * w, g.start.y * h, g.end.x * w, g.end.y * h);
    for (const GradientStop& s : g.stops)
      cairo_pattern_add_color_stop_rgba(p, s.location, s.color.red, s.color.green, s.color.blue, s.color.alpha * alpha);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, p);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
  }
  if (layer.text && !layer.text->string.empty()) drawText(cr, layer, alpha);
  for (const Layer& child : layer.sublayers) drawLayer(cr, child, alpha);
  cairo_restore(cr);
}

void LayerPainter::drawImage(cairo_t* cr, const Layer& layer, double alpha) {
  const Image& image = *layer.contents;
  if (image.width <= 0 || image.height <= 0) return;
  cairo_surface_t* surface = surfaceOf(layer.contents);
  if (!surface) return;
  double w = layer.bounds.width, h = layer.bounds.height;
  double W = image.width, H = image.height;
  double scale = image.scale > 0 ? image.scale : 1;
  cairo_save(cr);
  flipDown(cr, h);

  // Column and row edges of the nine parts, in image pixels and in points
  // of the layer (top-down). A layer smaller than the fixed parts shrinks
  // them evenly.
  Rect cc = layer.contentsCenter;
  double sx[4] = {0, W, W, W}, sy[4] = {0, H, H, H}, dx[4] = {0, w, w, w}, dy[4] = {0, h, h, h};
  int cols = 1, rows = 1;
  if (!isWhole(cc)) {
    cols = rows = 3;
    sx[1] = cc.x * W, sx[2] = (cc.x + cc.width) * W;
    sy[1] = cc.y * H, sy[2] = (cc.y + cc.height) * H;
    double left = sx[1] / scale, right = (W - sx[2]) / scale, top = sy[1] / scale, bottom = (H - sy[2]) / scale;
    double kx = left + right > w ? w / (left + right) : 1, ky = top + bottom > h ? h / (top + bottom) : 1;
    dx[1] = left * kx, dx[2] = w - right * kx, dx[3] = w;
    dy[1] = top * ky, dy[2] = h - bottom * ky, dy[3] = h;
    sx[3] = W, sy[3] = H;
  }
  double shrink = std::min(w / W, h / H);
  cairo_filter_t filter = CAIRO_FILTER_BILINEAR;
  if (cols == 1 && shrink < 0.75)
    filter = CAIRO_FILTER_GOOD;
  else if (cols == 1 && layer.magnificationFilter == Layer::Filter::nearest)
    filter = CAIRO_FILTER_NEAREST;
  if (cols == 1) {
    // One stretched image: its own edges bound the paint, and no clip path
    // (which a turned layer would have to rasterise) is needed.
    cairo_scale(cr, w / W, h / H);
    if (!clipToVisible(cr, layer.contents, filter, shrink)) {
      cairo_restore(cr);
      return;
    }
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
    cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
    return;
  }
  for (int i = 0; i < cols; ++i) {
    for (int j = 0; j < rows; ++j) {
      double sw = sx[i + 1] - sx[i], sh = sy[j + 1] - sy[j], dw = dx[i + 1] - dx[i], dh = dy[j + 1] - dy[j];
      if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) continue;
      cairo_save(cr);
      cairo_rectangle(cr, dx[i], dy[j], dw, dh);
      cairo_clip(cr);
      cairo_translate(cr, dx[i], dy[j]);
      cairo_scale(cr, dw / sw, dh / sh);
      cairo_set_source_surface(cr, surface, -sx[i], -sy[j]);
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
      cairo_pattern_set_filter(cairo_get_source(cr), filter);
      cairo_paint_with_alpha(cr, alpha);
      cairo_restore(cr);
    }
  }
  cairo_restore(cr);
}

// Clips to the whole device pixels the image (placed at the current user
// space, one unit a pixel) can colour within the current clip: a beam's
// wedge or a round swell is clear over much of its square, and pixman pays
// for every pixel it composites, clear or not. False when it colours none.
bool LayerPainter::clipToVisible(cairo_t* cr, const ImageRef& image, cairo_filter_t filter, double shrink) {
  if (!shortcuts_) return true;
  // How far from a visible pixel a sample can still take some of it: half a
  // pixel for the nearest, one for bilinear, a reduction's box beyond.
  double reach = filter == CAIRO_FILTER_NEAREST ? 0.5 : filter == CAIRO_FILTER_BILINEAR ? 1 : std::ceil(1 / shrink) + 2;
  const std::vector<Point>& grown = visibleReach(image, reach);
  if (grown.empty()) return false;
  std::vector<Point> polygon = grown;
  for (Point& p : polygon) cairo_user_to_device(cr, &p.x, &p.y);
  double cx0, cy0, cx1, cy1;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
  PixelBox shown{int(std::floor(cx0)), int(std::floor(cy0)), int(std::ceil(cx1)), int(std::ceil(cy1))};
  PixelBox box = boxOfPolygonWithin(polygon, shown);
  bool any = !box.empty();
  // A pixel more on every side: pixman's fixed-point placement of samples.
  box = {std::max(box.x0 - 1, shown.x0), std::max(box.y0 - 1, shown.y0), std::min(box.x1 + 1, shown.x1),
         std::min(box.y1 + 1, shown.y1)};
  if (any) cairo_rectangle(cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
  cairo_restore(cr);  // the path stays, in device space
  if (any) cairo_clip(cr);
  return any;
}

const std::vector<Point>& LayerPainter::visibleReach(const ImageRef& image, double reach) {
  Cached& info = *images_[image.get()];
  if (!info.hullKnown) {
    info.hullKnown = true;
    info.hull = visibleHull(*image);
  }
  if (info.grownBy != reach) {
    info.grownBy = reach;
    info.grown = info.hull.empty() ? std::vector<Point>{} : grownHull(info.hull, reach);
  }
  return info.grown;
}

void LayerPainter::drawText(cairo_t* cr, const Layer& layer, double alpha) {
  const Text& text = *layer.text;
  cairo_save(cr);
  flipDown(cr, layer.bounds.height);
  pango_cairo_update_context(cr, pango_);
  PangoLayout* pl = pango_layout_new(pango_);
  PangoFontDescription* font = fontDescription(text.font);
  pango_layout_set_font_description(pl, font);
  pango_font_description_free(font);
  pango_layout_set_text(pl, text.string.c_str(), -1);
  pango_layout_set_single_paragraph_mode(pl, TRUE);
  pango_layout_set_width(pl, static_cast<int>(layer.bounds.width * PANGO_SCALE));
  pango_layout_set_ellipsize(pl, PANGO_ELLIPSIZE_END);
  PangoRectangle logical;
  pango_layout_get_extents(pl, nullptr, &logical);
  double textHeight = double(logical.height) / PANGO_SCALE;
  setColor(cr, text.color, alpha);
  cairo_move_to(cr, 0, (layer.bounds.height - textHeight) / 2);
  pango_cairo_show_layout(cr, pl);
  g_object_unref(pl);
  cairo_restore(cr);
}

}  // namespace vellora::x11
