#include "platform/x11/X11UiPaint.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/x11/X11UiPaintCover.h"

namespace vellora::x11 {

namespace {

// Surfaces not used for this many frames are let go.
constexpr unsigned keepFrames = 240;

bool isWhole(const Rect& r) { return r.x <= 0 && r.y <= 0 && r.width >= 1 && r.height >= 1; }

void roundedRect(cairo_t* cr, double w, double h, double radius) {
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
void enter(cairo_t* cr, const Layer& layer) {
  cairo_translate(cr, layer.position.x, layer.position.y);
  if (layer.rotation != 0) cairo_rotate(cr, layer.rotation);
  if (layer.scale.width != 1 || layer.scale.height != 1) cairo_scale(cr, layer.scale.width, layer.scale.height);
  cairo_translate(cr, -layer.bounds.width / 2, -layer.bounds.height / 2);
}

// Inside the current layer: origin at the top left, y down, for images and
// text whose rows go down.
void flipDown(cairo_t* cr, double height) {
  cairo_translate(cr, 0, height);
  cairo_scale(cr, 1, -1);
}

bool degenerate(const Layer& layer) {
  return !(layer.bounds.width > 0) || !(layer.bounds.height > 0) || !(layer.scale.width != 0) ||
         !(layer.scale.height != 0);
}

// The device-pixel box of the current layer's bounds.
struct Box {
  double x0, y0, x1, y1;
};
Box deviceBox(cairo_t* cr, double w, double h) {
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
cairo_rectangle_int_t devicePixels(cairo_t* cr, const Rect& r) {
  double x0 = r.x, y0 = r.y, x1 = r.maxX(), y1 = r.maxY();
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  int l = int(std::floor(std::min(x0, x1) + 1e-6)), t = int(std::floor(std::min(y0, y1) + 1e-6));
  int rt = int(std::ceil(std::max(x0, x1) - 1e-6)), b = int(std::ceil(std::max(y0, y1) - 1e-6));
  return {l, t, std::max(0, rt - l), std::max(0, b - t)};
}

// Clips to whole device pixels: pixman then takes its fast region paths.
void clipToRegion(cairo_t* cr, const cairo_region_t* region) {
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

bool axisAligned(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  return m.xy == 0 && m.yx == 0;
}

void setColor(cairo_t* cr, const Color& c, double alpha) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}

}  // namespace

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

void LayerPainter::paint(cairo_surface_t* target, const Layer& root, Size size) {
  ++frame_;
  controls_.clear();
  cairo_t* cr = cairo_create(target);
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
  lastTarget_ = nullptr;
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
    paint(target, root, size);
    return;
  }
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
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // The stamped ones too: those drawn small keep what they drew.
  ontoClear_ = &root.sublayers[0];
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
  Cached& info = *images_[image.get()];
  if (!info.hullKnown) {
    info.hullKnown = true;
    info.hull = visibleHull(*image);
  }
  if (info.hull.empty()) return false;
  // How far from a visible pixel a sample can still take some of it: half a
  // pixel for the nearest, one for bilinear, a reduction's box beyond.
  double reach = filter == CAIRO_FILTER_NEAREST ? 0.5 : filter == CAIRO_FILTER_BILINEAR ? 1 : std::ceil(1 / shrink) + 2;
  if (info.grownBy != reach) {
    info.grownBy = reach;
    info.grown = grownHull(info.hull, reach);
  }
  std::vector<Point> polygon = info.grown;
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

// A mask that is one nine-part image with a clear centre covers only a band
// along the outline; drawing is clipped to that band, which saves nearly all
// of the work for an outline mask on a large view. The band's rectangles,
// in the layer's coordinates.
bool LayerPainter::maskCover(const Layer& layer, std::vector<Rect>& rects) {
  const Layer& mask = *layer.mask;
  if (!mask.contents || isWhole(mask.contentsCenter) || mask.rotation != 0 || !mask.sublayers.empty() ||
      mask.gradient || mask.background)
    return false;
  const Image& image = *mask.contents;
  if (image.width <= 0 || image.height <= 0) return false;
  auto& slot = images_[&image];
  if (!slot || slot->source.lock() != mask.contents) {
    if (!surfaceOf(mask.contents)) return false;
  }
  Cached& info = *images_[&image];
  double scale = image.scale > 0 ? image.scale : 1;
  Rect cc = mask.contentsCenter;
  int c0 = int(std::floor(cc.x * image.width)), c1 = int(std::ceil((cc.x + cc.width) * image.width));
  int r0 = int(std::floor(cc.y * image.height)), r1 = int(std::ceil((cc.y + cc.height) * image.height));
  if (!info.coverKnown) {
    info.coverKnown = true;
    info.centreClear = true;
    for (int r = r0; r < r1 && info.centreClear; ++r)
      for (int c = c0; c < c1; ++c)
        if (image.alphaAt(c, r) != 0) {
          info.centreClear = false;
          break;
        }
    int l = 0, rt = 0, t = 0, b = 0;
    for (int r = r0; r < r1; ++r) {
      for (int c = 0; c < c0; ++c)
        if (image.alphaAt(c, r)) l = std::max(l, c + 1);
      for (int c = c1; c < image.width; ++c)
        if (image.alphaAt(c, r)) rt = std::max(rt, image.width - c);
    }
    for (int c = c0; c < c1; ++c) {
      for (int r = 0; r < r0; ++r)
        if (image.alphaAt(c, r)) t = std::max(t, r + 1);
      for (int r = r1; r < image.height; ++r)
        if (image.alphaAt(c, r)) b = std::max(b, image.height - r);
    }
    info.left = l / scale, info.right = rt / scale, info.top = t / scale, info.bottom = b / scale;
  }
  if (!info.centreClear) return false;

  double w = mask.bounds.width * mask.scale.width, h = mask.bounds.height * mask.scale.height;
  double left = c0 / scale, right = (image.width - c1) / scale, top = r0 / scale, bottom = (image.height - r1) / scale;
  double kx = left + right > w ? w / (left + right) : 1, ky = top + bottom > h ? h / (top + bottom) : 1;
  left *= kx, right *= kx, top *= ky, bottom *= ky;
  double dl = std::min(info.left * kx, left), dr = std::min(info.right * kx, right);
  double dt = std::min(info.top * ky, top), db = std::min(info.bottom * ky, bottom);
  double midW = w - left - right, midH = h - top - bottom;
  Rect f = mask.frame();
  // In the mask's rows (from its top), placed in the layer (y up).
  auto add = [&](double x, double y, double rw, double rh) {
    if (rw > 0 && rh > 0) rects.push_back({f.x + x, f.y + h - y - rh, rw, rh});
  };
  // The four corners whole, and each edge only as deep as it is not clear.
  add(0, 0, left, top);
  add(w - right, 0, right, top);
  add(0, h - bottom, left, bottom);
  add(w - right, h - bottom, right, bottom);
  if (midW > 0) {
    add(left, 0, midW, dt);
    add(left, h - db, midW, db);
  }
  if (midH > 0) {
    add(0, top, dl, midH);
    add(w - dr, top, dr, midH);
  }
  return true;
}

// The mask drawn once for a layer that is not turned, as device pixels;
// x and y give where the surface goes in device space.
cairo_surface_t* LayerPainter::maskSurface(cairo_t* cr, const Layer& layer, int& x, int& y) {
  const Layer& mask = *layer.mask;
  if (!mask.contents || !mask.sublayers.empty() || mask.gradient || mask.text || !axisAligned(cr)) return nullptr;
  Box b = deviceBox(cr, layer.bounds.width, layer.bounds.height);
  x = int(std::floor(b.x0 + 1e-6));
  y = int(std::floor(b.y0 + 1e-6));
  int w = int(std::ceil(b.x1 - 1e-6)) - x, h = int(std::ceil(b.y1 - 1e-6)) - y;
  if (w <= 0 || h <= 0) return nullptr;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  char key[256];
  std::snprintf(key, sizeof key, "%p %g %g %g %g %g %g %g %g %d %d %g %g %g %g %g",
                static_cast<const void*>(mask.contents.get()), mask.bounds.width, mask.bounds.height, mask.position.x,
                mask.position.y, mask.contentsCenter.x, mask.contentsCenter.y, mask.contentsCenter.width,
                mask.contentsCenter.height, w, h, m.xx, m.yy, m.x0 - x, m.y0 - y, mask.opacity);
  auto& slot = masks_[key];
  if (slot && slot->source.lock() == mask.contents) {
    slot->lastUsed = frame_;
    return slot->surface;
  }
  slot = std::make_unique<Cached>();
  slot->source = mask.contents;
  slot->lastUsed = frame_;
  slot->surface = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* mc = cairo_create(slot->surface);
  m.x0 -= x;
  m.y0 -= y;
  cairo_set_matrix(mc, &m);
  drawLayer(mc, mask, 1);
  cairo_destroy(mc);
  cairo_surface_flush(slot->surface);
  return slot->surface;
}

// Multiplies what the current target holds by the layer's mask (the
// target's CTM is the layer's).
void LayerPainter::applyMask(cairo_t* cr, const Layer& layer) {
  int mx = 0, my = 0;
  cairo_save(cr);
  if (cairo_surface_t* cached = maskSurface(cr, layer, mx, my)) {
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, cached, mx, my);
  } else {
    // Drawn into a group of its own first: the mask's layers paint over.
    cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
    drawLayer(cr, *layer.mask, 1);
    cairo_pop_group_to_source(cr);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_DEST_IN);
  cairo_paint(cr);
  cairo_restore(cr);
}

// Pixman works row by row, and a few pixels of row cost little more than
// their setup: a tall, narrow piece of a band is drawn on its side (rows and
// columns swapped, the same samples) and turned back in one pass.
void LayerPainter::drawTransposed(cairo_t* cr, const Layer& layer, double alpha, const cairo_rectangle_int_t& r) {
  cairo_surface_t* side = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, r.height, r.width);
  if (cairo_surface_status(side) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(side);
    return;
  }
  // Device (x, y) to the surface on its side: (y - r.y, x - r.x).
  cairo_matrix_t swap, m, turned;
  cairo_matrix_init(&swap, 0, 1, 1, 0, -r.y, -r.x);
  cairo_get_matrix(cr, &m);
  cairo_matrix_multiply(&turned, &m, &swap);
  cairo_t* sc = cairo_create(side);
  cairo_set_matrix(sc, &turned);
  drawOwn(sc, layer, 1);
  if (layer.mask) applyMask(sc, layer);
  cairo_destroy(sc);
  cairo_surface_flush(side);
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_pattern_t* p = cairo_pattern_create_for_surface(side);
  cairo_pattern_set_matrix(p, &swap);
  cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  cairo_clip(cr);
  cairo_set_source(cr, p);
  cairo_paint_with_alpha(cr, alpha);
  cairo_pattern_destroy(p);
  cairo_restore(cr);
  cairo_surface_destroy(side);
}

void LayerPainter::drawMasked(cairo_t* cr, const Layer& layer, double alpha) {
  double w = layer.bounds.width, h = layer.bounds.height;
  cairo_save(cr);
  std::vector<Rect> rects;
  cairo_region_t* band = nullptr;
  if (layer.mask && maskCover(layer, rects)) {
    if (axisAligned(cr)) {
      band = cairo_region_create();
      for (const Rect& r : rects) {
        cairo_rectangle_int_t p = devicePixels(cr, r);
        cairo_region_union_rectangle(band, &p);
      }
      double cx0, cy0, cx1, cy1;
      cairo_save(cr);
      cairo_identity_matrix(cr);
      cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
      cairo_restore(cr);
      cairo_rectangle_int_t shown{int(std::floor(cx0)), int(std::floor(cy0)), int(std::ceil(cx1) - std::floor(cx0)),
                                  int(std::ceil(cy1) - std::floor(cy0))};
      cairo_region_intersect_rectangle(band, &shown);
      clipToRegion(cr, band);
    } else {
      cairo_new_path(cr);
      for (const Rect& r : rects) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      cairo_clip(cr);
    }
  }

  if (layer.rasterScale < 1 && layer.rasterScale > 0) {
    // Drawn small with its mask, then scaled up in one step over the part
    // of the layer that shows.
    double s = layer.rasterScale;
    Box b = deviceBox(cr, w, h);
    double cx0, cy0, cx1, cy1;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    cairo_restore(cr);
    // A stamped layer is drawn small for the whole target, whatever part of
    // it this frame shows, so the next frames can show other parts of it.
    cairo_surface_t* whole = cairo_get_target(cr);
    double ox = 0, oy = 0;
    cairo_surface_get_device_offset(whole, &ox, &oy);
    bool keep = layer.stamp != 0 && cairo_surface_get_type(whole) == CAIRO_SURFACE_TYPE_IMAGE && ox == 0 && oy == 0;
    if (keep) {
      cx0 = 0, cy0 = 0;
      cx1 = cairo_image_surface_get_width(whole), cy1 = cairo_image_surface_get_height(whole);
    }
    double x0 = std::floor(std::max(b.x0, cx0)), y0 = std::floor(std::max(b.y0, cy0));
    double x1 = std::ceil(std::min(b.x1, cx1)), y1 = std::ceil(std::min(b.y1, cy1));
    int sw = int(std::ceil((x1 - x0) * s)) + 1, sh = int(std::ceil((y1 - y0) * s)) + 1;
    if (x1 > x0 && y1 > y0) {
      cairo_matrix_t m;
      cairo_get_matrix(cr, &m);
      Raster key{layer.stamp, {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}, {x0, y0, x1, y1, s}, nullptr, frame_};
      cairo_surface_t* small = nullptr;
      if (keep) {
        for (Raster& r : rasters_)
          if (r.stamp == key.stamp && r.matrix == key.matrix && r.box == key.box) {
            r.lastUsed = frame_;
            small = cairo_surface_reference(r.surface);
          }
      }
      if (!small) {
        small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, sw, sh);
        cairo_t* sc = cairo_create(small);
        m.x0 -= x0, m.y0 -= y0;
        m.xx *= s, m.xy *= s, m.yx *= s, m.yy *= s, m.x0 *= s, m.y0 *= s;
        cairo_set_matrix(sc, &m);
        drawOwn(sc, layer, 1);
        if (layer.mask) applyMask(sc, layer);
        cairo_destroy(sc);
        cairo_surface_flush(small);
        if (keep) {
          key.surface = cairo_surface_reference(small);
          rasters_.push_back(key);
        }
      }
      cairo_save(cr);
      cairo_identity_matrix(cr);
      cairo_pattern_t* p = cairo_pattern_create_for_surface(small);
      cairo_matrix_t pm;
      cairo_matrix_init_scale(&pm, s, s);
      cairo_matrix_translate(&pm, -x0, -y0);
      cairo_pattern_set_matrix(p, &pm);
      cairo_pattern_set_filter(p, CAIRO_FILTER_BILINEAR);
      cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
      cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
      cairo_clip(cr);
      cairo_set_source(cr, p);
      // Over cleared pixels a copy is the same picture as a blend, and
      // pixman copies a scaled image in half the time.
      if (shortcuts_ && ontoClear_ == &layer && alpha >= 1) cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint_with_alpha(cr, alpha);
      cairo_pattern_destroy(p);
      cairo_restore(cr);
      cairo_surface_destroy(small);
    }
  } else if (band) {
    // A group for each piece of the band rather than one as big as the view
    // (cleared and composited whole every frame). The pieces do not overlap.
    std::size_t placed = controls_.size();
    for (int i = 0, n = cairo_region_num_rectangles(band); i < n; ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(band, i, &r);
      if (r.height > 4 * r.width) {
        drawTransposed(cr, layer, alpha, r);
      } else {
        cairo_save(cr);
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        cairo_restore(cr);
        cairo_clip(cr);
        cairo_push_group(cr);
        drawOwn(cr, layer, 1);
        if (layer.mask) applyMask(cr, layer);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
      }
      if (i == 0) placed = controls_.size();
      controls_.resize(placed);  // each control once
    }
  } else {
    cairo_push_group(cr);
    drawOwn(cr, layer, 1);
    if (layer.mask) applyMask(cr, layer);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  if (band) cairo_region_destroy(band);
  cairo_restore(cr);
}

}  // namespace vellora::x11
