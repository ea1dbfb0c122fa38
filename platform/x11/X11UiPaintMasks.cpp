// The layer painter's masks: drawing a masked or reduced-resolution layer,
// the band an outline mask covers, and the masks kept as device pixels.
#include <cstdio>

#include "platform/x11/X11UiPaint.h"
#include "platform/x11/X11UiPaintParts.h"

namespace vellora::x11 {

using namespace paint;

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
      cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
      cairo_clip(cr);
      // Over cleared pixels a copy is the same picture as a blend, and
      // pixman copies a scaled image in half the time.
      bool copy = shortcuts_ && ontoClear_ == &layer && alpha >= 1;
      if (!(alpha >= 1 && magnifyDirect(cr, small, s, int(x0), int(y0), copy))) {
        cairo_pattern_t* p = cairo_pattern_create_for_surface(small);
        cairo_matrix_t pm;
        cairo_matrix_init_scale(&pm, s, s);
        cairo_matrix_translate(&pm, -x0, -y0);
        cairo_pattern_set_matrix(p, &pm);
        cairo_pattern_set_filter(p, CAIRO_FILTER_BILINEAR);
        cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
        cairo_set_source(cr, p);
        if (copy) cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint_with_alpha(cr, alpha);
        cairo_pattern_destroy(p);
      }
      cairo_restore(cr);
      cairo_surface_destroy(small);
    }
  } else if (band && drawBandDirect(cr, layer, alpha, band)) {
    // Drawn in one pass.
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
