// The colour conversion and 4:2:0 chroma reduction a JPEG encoder makes of
// BGRX rows, done here in one pass with 32-byte registers, so that the
// encoder takes luma and chroma planes as they are and skips its own two
// passes over the rows. Luma is libjpeg-turbo's to the bit (its fixed-point
// weights and rounding). Chroma is made once per two by two block from the
// block's summed colours, where the library converts each pixel and then
// averages the four rounded values: a quarter of the work, rounded once, so
// each sample is the correctly rounded one and lies within one step of the
// library's. At odd edges the last column and row stand in for the missing
// ones, as in the library. Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ScreenCapture.h"

namespace vellora::jpeg {

// Y, Cb and Cr of some rows of a picture; chroma at half the width and
// height, rounded up, and luma (like the encoder's) of even width and
// height, an odd last column or row repeated.
struct Planes {
  int width = 0, rows = 0;
  int lumaStride = 0, chromaStride = 0;
  std::vector<std::uint8_t> luma, blue, red;

  int chromaWidth() const { return (width + 1) / 2; }
  int chromaRows() const { return (rows + 1) / 2; }
};

// Whether the encoder is given planes: the processor has the registers the
// conversion is written for (without them the encoder converts the rows
// itself).
bool convertsHere();

// Rows [first, first + rows) of `picture` (which must hold them), alpha
// ignored, into `out`, whose buffers grow as needed and are kept.
void convert(const Picture& picture, int first, int rows, Planes& out);

}  // namespace vellora::jpeg
