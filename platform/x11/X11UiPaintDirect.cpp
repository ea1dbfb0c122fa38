// The layer painter's own compositing where pixman is slow, with the pixel
// loops of X11UiPaintPixels: a reduced-resolution layer scaled back up by a
// power of two, which pixman scales with weights worked out afresh for
// every pixel. The loops give the same pixels. They apply only where the
// target is a plain image surface and the clip a set of whole-pixel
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

}  // namespace vellora::x11
