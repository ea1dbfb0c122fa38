// Where an image can put any colour at all: the convex hull of its pixels
// that are not fully transparent, and the device pixels that hull reaches
// inside a box. A layer drawn only over those pixels leaves every other
// pixel exactly as drawing it everywhere would (a clear sample composites
// to nothing), so the painter clips each image to them. Plain geometry.
#pragma once

#include <vector>

#include "platform/Geometry.h"
#include "platform/Ui.h"

namespace vellora::x11 {

// The hull's corners in order around it, in image pixels (x right, y down
// from the top-left corner); empty for an image with no visible pixel. Each
// visible pixel counts as its whole square.
std::vector<Point> visibleHull(const Image& image);

// The polygon grown by `margin` in every direction (the squares of side
// 2 × margin centred on its corners, hulled again).
std::vector<Point> grownHull(const std::vector<Point>& hull, double margin);

// Whole device pixels: left, top, right, bottom (exclusive).
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// The smallest box of whole pixels, inside `within`, that holds every pixel
// whose square meets the part of `polygon` (convex, device coordinates)
// inside `within`; empty when they do not meet.
PixelBox boxOfPolygonWithin(const std::vector<Point>& polygon, const PixelBox& within);

}  // namespace vellora::x11
