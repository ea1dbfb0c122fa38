// The colour conversion and 4:2:0 chroma reduction a JPEG encoder makes of
// BGRX rows, done here in one pass with 32-byte registers, so that the
// encoder takes luma and chroma planes as they are and skips its own two
// passes over the rows. The arithmetic is libjpeg-turbo's own (its fixed
// point weights and rounding, its alternating bias when four chroma samples
// become one, its copies of the last column and row at odd edges), so the
// JPEG made from the planes is byte for byte the one it makes of the rows.
// Pure; any thread.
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

// Whether the encoder is given planes for pictures this wide: the
// processor has the registers the conversion is written for, and the width
// fills whole 16-pixel blocks (otherwise the encoder pads planes
// differently from rows at the right edge, and the bytes would differ).
bool convertsHere(int width);

// Rows [first, first + rows) of `picture` (which must hold them), alpha
// ignored, into `out`, whose buffers grow as needed and are kept.
void convert(const Picture& picture, int first, int rows, Planes& out);

}  // namespace vellora::jpeg
