// Pixel loops the layer painter runs itself where pixman is slow for what
// the overlay draws every frame: a small picture magnified by a power of
// two, and a layer of turned images sampled by their nearest pixel, masked
// and composited over the target in one pass. Each gives the pixels pixman
// gives for the same operation (its sample positions and its 8-bit
// arithmetic; a turned sample that falls on a pixel's edge may take the
// neighbour), so the picture does not depend on which path drew it. Plain
// loops over memory; no Cairo, no state.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Geometry.h"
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

// An 8-bit alpha image placed with its top-left pixel at (x, y) of the
// target; stride in bytes.
struct Alpha {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

enum class Blend { replace, over };

// Writes `box` of `to` with `from` magnified `factor` times (a power of two
// up to 64), sampled bilinearly at pixel centres with edges padded, the
// source's top-left pixel at (x0, y0) of `to`; replaces what is there or
// blends over it. The box must lie within `to`.
void magnify(const Image& from, int factor, int x0, int y0, const Image& to, const PixelBox& box, Blend blend);

// One image of a layer: sampled by its nearest pixel, where `toImage` (an
// affine map, Cairo's matrix order xx, yx, xy, yy, x0, y0) takes a target
// pixel's centre; outside the image nothing. `alpha` 255 composites it as
// it is. `reach` bounds the target pixels its visible part can colour.
struct Sampled {
  Image image;
  double toImage[6] = {1, 0, 0, 1, 0, 0};
  std::uint8_t alpha = 255;
  std::vector<Point> reach;
};

// One layer drawn into `box` of `to` (within it): `background` (ARGB32),
// then each image over it in order, the result multiplied by `mask` (which
// covers the box) and composited over what `to` holds, with `alpha` 255 as
// it is. `scratch` is working memory kept between calls.
void compositeLayer(const Image& to, const PixelBox& box, std::uint32_t background, const std::vector<Sampled>& images,
                    const Alpha& mask, std::uint8_t alpha, std::vector<std::uint32_t>& scratch);

// The ARGB32 word Cairo makes of a straight colour (its 16-bit premultiplied
// components, cut to 8 bits).
std::uint32_t premultiplied(double red, double green, double blue, double alpha);
// The 8-bit opacity Cairo composites with for an opacity of 0 to 1.
std::uint8_t opacityByte(double alpha);

}  // namespace vellora::x11::pixels
