#include "platform/x11/X11CaptureCompose.h"

#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <cmath>

#include "platform/x11/X11Context.h"

namespace vellora::x11::capture {

namespace {

bool drawnBy(const ContentFilter& filter, pid_t pid) {
  bool listed =
      pid > 0 && std::find(filter.applications.begin(), filter.applications.end(), pid) != filter.applications.end();
  return filter.kind == ContentFilter::Kind::includingApplications ? listed : !listed;
}

}  // namespace

IntRect pixelsOf(const Rect& r) {
  int x0 = static_cast<int>(std::lround(r.minX())), y0 = static_cast<int>(std::lround(r.minY()));
  int x1 = static_cast<int>(std::lround(r.maxX())), y1 = static_cast<int>(std::lround(r.maxY()));
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

bool hasAlpha(Display* d, Visual* visual) {
  XRenderPictFormat* format = visual ? XRenderFindVisualFormat(d, visual) : nullptr;
  return format && format->type == PictTypeDirect && format->direct.alphaMask != 0;
}

Composition::Composition(Display* d, ::Picture target, IntRect area, const ContentFilter& filter,
                         const std::vector<Layer>& layers, ::Picture wallpaper)
    : d_(d), target_(target), area_(area), wallpaper_(wallpaper) {
  // The background goes only where no opaque window will cover it.
  XRectangle whole{0, 0, static_cast<unsigned short>(area.width), static_cast<unsigned short>(area.height)};
  bare_ = XFixesCreateRegion(d, &whole, 1);
  for (const auto& l : layers) {
    if (!drawnBy(filter, l.pid)) continue;
    XRenderPictFormat* format = XRenderFindVisualFormat(d, l.visual);
    if (!format) continue;
    Drawn w;
    w.dx = static_cast<int>(l.outer.x) - area.x, w.dy = static_cast<int>(l.outer.y) - area.y;
    w.width = static_cast<int>(l.outer.width), w.height = static_cast<int>(l.outer.height);
    // A shaped window covers only its shape.
    w.shape = XFixesCreateRegionFromWindow(d, l.window, WindowRegionBounding);
    XFixesTranslateRegion(d, w.shape, w.dx + l.border, w.dy + l.border);
    w.translucent = format->type == PictTypeDirect && format->direct.alphaMask != 0;
    if (!w.translucent) XFixesSubtractRegion(d, bare_, bare_, w.shape);
    w.content = XCompositeNameWindowPixmap(d, l.window);
    w.source = XRenderCreatePicture(d, w.content, format, 0, nullptr);
    drawn_.push_back(w);
  }
}

Composition::~Composition() {
  XFixesSetPictureClipRegion(d_, target_, 0, 0, None);
  XFixesDestroyRegion(d_, bare_);
  for (const auto& w : drawn_) {
    XFixesDestroyRegion(d_, w.shape);
    XRenderFreePicture(d_, w.source);
    XFreePixmap(d_, w.content);
  }
}

void Composition::draw(int top, int bottom) {
  const auto rows = static_cast<unsigned>(bottom - top), width = static_cast<unsigned>(area_.width);
  XFixesSetPictureClipRegion(d_, target_, 0, 0, bare_);
  if (wallpaper_ != None) {
    XRenderComposite(d_, PictOpSrc, wallpaper_, None, target_, area_.x, area_.y + top, 0, 0, 0, top, width, rows);
  } else {
    XRenderColor black{0, 0, 0, 0xFFFF};
    XRenderFillRectangle(d_, PictOpSrc, target_, &black, 0, top, width, rows);
  }
  for (const auto& w : drawn_) {
    int from = std::max(top, w.dy), to = std::min(bottom, w.dy + w.height);
    if (from >= to) continue;
    XFixesSetPictureClipRegion(d_, target_, 0, 0, w.shape);
    XRenderComposite(d_, w.translucent ? PictOpOver : PictOpSrc, w.source, None, target_, 0, from - w.dy, 0, 0, w.dx,
                     from, static_cast<unsigned>(w.width), static_cast<unsigned>(to - from));
  }
}

}  // namespace vellora::x11::capture
