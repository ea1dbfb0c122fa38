// Plain geometry values shared across the platform boundary. Global display
// points: origin at the top-left corner of the main display, y downward,
// unless a type says otherwise. Values only; safe on any thread.
#pragma once

#include <algorithm>
#include <cmath>

namespace vellora {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const Rect&) const = default;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  Point origin() const { return {x, y}; }
  Point centre() const { return {midX(), midY()}; }
  bool isEmpty() const { return !(width > 0) || !(height > 0); }

  // Half-open containment, so a point on the shared edge of two displays
  // belongs to exactly one of them.
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }

  Rect united(const Rect& o) const {
    double l = std::min(x, o.x), t = std::min(y, o.y);
    return {l, t, std::max(maxX(), o.maxX()) - l, std::max(maxY(), o.maxY()) - t};
  }

  // An empty intersection is a zero-sized rectangle, never a negative one.
  Rect intersected(const Rect& o) const {
    double l = std::max(x, o.x), t = std::max(y, o.y);
    double r = std::min(maxX(), o.maxX()), b = std::min(maxY(), o.maxY());
    if (r <= l || b <= t) return {l, t, 0, 0};
    return {l, t, r - l, b - t};
  }
};

}  // namespace vellora
