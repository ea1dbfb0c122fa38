// The layer painter's own compositing where pixman is slow, with the pixel
// loops of X11UiPaintPixels: a reduced-resolution layer scaled back up by a
// power of two, which pixman scales with weights worked out afresh for
// every pixel, and a masked band of turned images sampled by their nearest
// pixel, which pixman composites one image at a time through a group and a
// transformed fetch. The loops give the same pixels. They apply only where
// the target is a plain image surface and the clip a set of whole-pixel
// rectangles, and draw nothing otherwise.
#include <cmath>

#include "platform/x11/X11UiPaint.h"
#include "platform/x11/X11UiPaintParts.h"
#include "platform/x11/X11UiPaintPixels.h"

namespace vellora::x11 {

using namespace paint;

namespace {

// The surface the cairo context draws into now, when its pixels can be
// written in place: an ARGB32 image with no device offset.
bool plainImage(cairo_surface_t* s, pixels::Image& out) {
  if (!s || cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32)
    return false;
  double ox = 0, oy = 0;
  cairo_surface_get_device_offset(s, &ox, &oy);
  if (ox != 0 || oy != 0) return false;
  cairo_surface_flush(s);
  out.data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
  out.stride = cairo_image_surface_get_stride(s) / 4;
  out.width = cairo_image_surface_get_width(s);
  out.height = cairo_image_surface_get_height(s);
  return out.data != nullptr;
}

// The current clip as whole device pixels; null when it is not a set of
// whole-pixel rectangles.
cairo_region_t* deviceClip(cairo_t* cr) {
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  cairo_restore(cr);
  cairo_region_t* region = nullptr;
  if (list->status == CAIRO_STATUS_SUCCESS) {
    region = cairo_region_create();
    for (int i = 0; i < list->num_rectangles && region; ++i) {
      const cairo_rectangle_t& r = list->rectangles[i];
      cairo_rectangle_int_t p{int(r.x), int(r.y), int(r.width), int(r.height)};
      if (p.x != r.x || p.y != r.y || p.width != r.width || p.height != r.height) {
        cairo_region_destroy(region);
        region = nullptr;
      } else {
        cairo_region_union_rectangle(region, &p);
      }
    }
  }
  cairo_rectangle_list_destroy(list);
  return region;
}

PixelBox boxOf(const cairo_rectangle_int_t& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

}  // namespace

bool LayerPainter::magnifyDirect(cairo_t* cr, cairo_surface_t* small, double scale, int x0, int y0, bool replace) {
  if (!shortcuts_ || !(scale > 0)) return false;
  int factor = int(std::lround(1 / scale));
  if (factor < 2 || factor > 64 || (factor & (factor - 1)) != 0 || factor * scale != 1) return false;
  pixels::Image to, from;
  if (!plainImage(cairo_get_group_target(cr), to) || !plainImage(small, from)) return false;
  cairo_region_t* clip = deviceClip(cr);
  if (!clip) return false;
  cairo_rectangle_int_t whole{0, 0, to.width, to.height};
  cairo_region_intersect_rectangle(clip, &whole);
  for (int i = 0, n = cairo_region_num_rectangles(clip); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(clip, i, &r);
    pixels::magnify(from, factor, x0, y0, to, boxOf(r), replace ? pixels::Blend::replace : pixels::Blend::over);
  }
  cairo_region_destroy(clip);
  cairo_surface_mark_dirty(cairo_get_group_target(cr));
  return true;
}

bool LayerPainter::drawBandDirect(cairo_t* cr, const Layer& layer, double alpha, const cairo_region_t* band) {
  if (!shortcuts_ || layer.contents || layer.gradient || layer.text || layer.masksToBounds ||
      (layer.background && layer.cornerRadius > 0))
    return false;
  // The band must lie inside the layer, where its background covers whole
  // pixels.
  Box bounds = deviceBox(cr, layer.bounds.width, layer.bounds.height);
  cairo_rectangle_int_t extents;
  cairo_region_get_extents(band, &extents);
  if (extents.x < bounds.x0 || extents.y < bounds.y0 || extents.x + extents.width > bounds.x1 ||
      extents.y + extents.height > bounds.y1)
    return false;

  std::vector<pixels::Sampled> images;
  images.reserve(layer.sublayers.size());
  for (const Layer& child : layer.sublayers) {
    bool plain = child.contents && child.sublayers.empty() && !child.mask && !child.background && !child.gradient &&
                 !child.text && !child.control && !child.masksToBounds && !(child.rasterScale < 1) &&
                 isWhole(child.contentsCenter) && child.magnificationFilter == Layer::Filter::nearest;
    if (!plain) return false;
    if (child.hidden || degenerate(child)) continue;
    const Image& image = *child.contents;
    double w = child.bounds.width, h = child.bounds.height;
    // Only an image shown at least at three quarters of its size is
    // sampled by its nearest pixel.
    if (image.width <= 0 || image.height <= 0 || std::min(w / image.width, h / image.height) < 0.75) return false;
    double opacity = std::clamp(child.opacity, 0.0, 1.0);
    if (!(opacity > 0)) continue;
    cairo_surface_t* surface = surfaceOf(child.contents);
    if (!surface) continue;
    pixels::Sampled s;
    if (!plainImage(surface, s.image)) return false;
    cairo_save(cr);
    enter(cr, child);
    flipDown(cr, h);
    cairo_scale(cr, w / image.width, h / image.height);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    s.reach = visibleReach(child.contents, 1);
    for (Point& p : s.reach) cairo_user_to_device(cr, &p.x, &p.y);
    cairo_restore(cr);
    if (s.reach.empty()) continue;
    if (cairo_matrix_invert(&m) != CAIRO_STATUS_SUCCESS) continue;
    s.toImage[0] = m.xx, s.toImage[1] = m.yx, s.toImage[2] = m.xy, s.toImage[3] = m.yy, s.toImage[4] = m.x0,
    s.toImage[5] = m.y0;
    s.alpha = pixels::opacityByte(opacity);
    images.push_back(std::move(s));
  }

  pixels::Image to;
  if (!plainImage(cairo_get_group_target(cr), to)) return false;
  int mx = 0, my = 0;
  cairo_surface_t* mask = layer.mask ? maskSurface(cr, layer, mx, my) : nullptr;
  if (!mask) return false;
  cairo_surface_flush(mask);
  pixels::Alpha coverage{cairo_image_surface_get_data(mask),  cairo_image_surface_get_stride(mask), mx, my,
                         cairo_image_surface_get_width(mask), cairo_image_surface_get_height(mask)};
  cairo_region_t* clip = deviceClip(cr);
  if (!clip) return false;
  cairo_region_intersect(clip, band);
  cairo_rectangle_int_t within{std::max(0, mx), std::max(0, my), 0, 0};
  within.width = std::min(to.width, mx + coverage.width) - within.x;
  within.height = std::min(to.height, my + coverage.height) - within.y;
  cairo_region_intersect_rectangle(clip, &within);

  std::uint32_t background = 0;
  if (layer.background) {
    const Color& c = *layer.background;
    background = pixels::premultiplied(c.red, c.green, c.blue, c.alpha);
  }
  std::uint8_t opacity = pixels::opacityByte(alpha);
  for (int i = 0, n = cairo_region_num_rectangles(clip); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(clip, i, &r);
    pixels::compositeLayer(to, boxOf(r), background, images, coverage, opacity, scratch_);
  }
  cairo_region_destroy(clip);
  // Kept small: a band's rows are short.
  if (scratch_.capacity() > (1u << 16)) std::vector<std::uint32_t>().swap(scratch_);
  cairo_surface_mark_dirty(cairo_get_group_target(cr));
  return true;
}

}  // namespace vellora::x11
