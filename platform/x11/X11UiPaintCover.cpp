#include "platform/x11/X11UiPaintCover.h"

#include <algorithm>
#include <cmath>

namespace vellora::x11 {

namespace {

double cross(const Point& o, const Point& a, const Point& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Andrew's monotone chain; points on an edge are dropped.
std::vector<Point> hullOf(std::vector<Point> points) {
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() < 3) return points;
  std::vector<Point> hull(2 * points.size());
  std::size_t k = 0;
  for (const Point& p : points) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], p) <= 0) --k;
    hull[k++] = p;
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k - 1);
  return hull;
}

// The part of a convex polygon on the side of one line where keep(p) >= 0;
// keep is linear, so the crossing lies where it is 0.
template <class F>
std::vector<Point> clipped(const std::vector<Point>& polygon, F keep) {
  std::vector<Point> out;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const Point& a = polygon[i];
    const Point& b = polygon[(i + 1) % polygon.size()];
    double ka = keep(a), kb = keep(b);
    if (ka >= 0) out.push_back(a);
    if ((ka >= 0) != (kb >= 0)) {
      double t = ka / (ka - kb);
      out.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
    }
  }
  return out;
}

}  // namespace

std::vector<Point> visibleHull(const Image& image) {
  std::vector<Point> ends;
  for (int r = 0; r < image.height; ++r) {
    int first = -1, last = -1;
    for (int c = 0; c < image.width; ++c)
      if (image.alphaAt(c, r) != 0) {
        if (first < 0) first = c;
        last = c;
      }
    if (first < 0) continue;
    ends.insert(ends.end(), {{double(first), double(r)},
                             {double(first), double(r + 1)},
                             {double(last + 1), double(r)},
                             {double(last + 1), double(r + 1)}});
  }
  return hullOf(std::move(ends));
}

std::vector<Point> grownHull(const std::vector<Point>& hull, double margin) {
  std::vector<Point> corners;
  corners.reserve(hull.size() * 4);
  for (const Point& p : hull)
    for (double dx : {-margin, margin})
      for (double dy : {-margin, margin}) corners.push_back({p.x + dx, p.y + dy});
  return hullOf(std::move(corners));
}

PixelBox boxOfPolygonWithin(const std::vector<Point>& polygon, const PixelBox& within) {
  if (polygon.size() < 3 || within.empty()) return {};
  std::vector<Point> part = polygon;
  part = clipped(part, [&](const Point& p) { return p.x - within.x0; });
  part = clipped(part, [&](const Point& p) { return within.x1 - p.x; });
  part = clipped(part, [&](const Point& p) { return p.y - within.y0; });
  part = clipped(part, [&](const Point& p) { return within.y1 - p.y; });
  if (part.empty()) return {};
  double x0 = part[0].x, x1 = x0, y0 = part[0].y, y1 = y0;
  for (const Point& p : part) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  PixelBox box{int(std::floor(x0)), int(std::floor(y0)), int(std::ceil(x1)), int(std::ceil(y1))};
  // A part that only touches a pixel edge still names that pixel.
  box.x1 = std::max(box.x1, box.x0 + 1), box.y1 = std::max(box.y1, box.y0 + 1);
  box.x0 = std::max(box.x0, within.x0), box.y0 = std::max(box.y0, within.y0);
  box.x1 = std::min(box.x1, within.x1), box.y1 = std::min(box.y1, within.y1);
  return box.empty() ? PixelBox{} : box;
}

}  // namespace vellora::x11
