// The pill's soft drop shadow, painted only outside the capsule so that
// nothing darkens the translucent capsule itself. Pure pixels, made again
// only when the size changes. Main thread only.
#pragma once

#include "platform/Ui.h"

namespace vellora {

class PillShadow {
 public:
  static constexpr double margin = 24;
  static constexpr double radius = 22;
  static constexpr double blur = 18;
  static constexpr double alpha = 0.3;
  static constexpr double drop = 3;  // points downward

  // The shadow for a view of this size (capsule plus the margin all round),
  // one pixel per point.
  static Image draw(Size size);

  // The shadow for `size`, drawn again only when the size differs from the
  // last one.
  ImageRef image(Size size);
  int draws() const { return draws_; }

 private:
  Size size_{-1, -1};
  ImageRef image_;
  int draws_ = 0;
};

}  // namespace vellora
