// Pixel loops the layer painter runs itself where pixman is slow for what
// the overlay draws every frame: a small picture magnified by a power of
// two. They give the pixels pixman gives for the same operation (its sample
// positions and its 8-bit arithmetic), so the picture does not depend on
// which path drew it. Plain loops over memory; no Cairo, no state.
#pragma once

#include <cstdint>

#include "platform/x11/X11UiPaintCover.h"

namespace vellora::x11::pixels {

// Cairo's ARGB32: premultiplied, one native-endian 0xAARRGGBB word a pixel;
// stride in words.
struct Image {
  std::uint32_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
  std::uint32_t* row(int y) const { return data + std::size_t(y) * std::size_t(stride); }
};

enum class Blend { replace, over };

// Writes `box` of `to` with `from` magnified `factor` times (a power of two
// up to 64), sampled bilinearly at pixel centres with edges padded, the
// source's top-left pixel at (x0, y0) of `to`; replaces what is there or
// blends over it. The box must lie within `to`.
void magnify(const Image& from, int factor, int x0, int y0, const Image& to, const PixelBox& box, Blend blend);

}  // namespace vellora::x11::pixels
