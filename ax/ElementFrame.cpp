#include "ax/ElementFrame.h"

#include <cmath>

namespace vellora {

std::optional<Rect> frameFrom(const AxRead& position, const AxRead& size) {
  const Point* p = position.as<Point>();
  const Size* s = size.as<Size>();
  if (!p || !s) return std::nullopt;
  Rect r{p->x, p->y, s->width, s->height};
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
    return std::nullopt;
  return r;
}

std::optional<Rect> axFrame(Accessibility& accessibility, const Element& element) {
  AxRead position = accessibility.copyAttribute(element, axattr::position);
  if (!position.ok()) return std::nullopt;
  AxRead size = accessibility.copyAttribute(element, axattr::size);
  return frameFrom(position, size);
}

}  // namespace vellora
