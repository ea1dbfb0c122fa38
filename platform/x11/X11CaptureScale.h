// The reduction of captured pixels to a picture's size: area averaging in
// fixed point, with SSE2 and (where the processor has it) AVX2 kernels, in
// chunks of output rows on the shared band threads. Pure pixel work on
// memory the caller owns; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/ScreenCapture.h"
#include "threads/BandPool.h"

namespace vellora::x11::capture {

// Premultiplied BGRA pixels borrowed from a picture or a shared-memory image.
struct PixelView {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }
};

// Reduces (or copies) `source` to width x height into `out`, on every
// usable core: the reduction is the largest share of a screenshot's time,
// and chunks of output rows need nothing from each other.
// `opaque`: the output's alpha is set to full on the way (the source's
// fourth byte may be undefined padding). With `arriving`, the source's rows
// come in while the reduction runs: it runs on the calling thread and
// calls open(n) once rows [0, n) may be read, each chunk starting only when
// its rows are in; every row is in once it returns. `finished` is told, on
// the thread that reduced them, of each chunk's output rows [first, first +
// count) once they are final (not when the size stays and rows are copied).
void reduce(const PixelView& source, std::uint8_t* out, std::size_t outStride, int width, int height,
            bool opaque = false, const std::function<void(const BandPool::Open&)>& arriving = {},
            const std::function<void(int first, int count)>& finished = {});

// A picture of that size, every byte zero.
Picture blankPicture(int width, int height);
// The same with its bytes unset, for a picture that reduce() then fills:
// it writes every byte of its output, whatever its source holds.
Picture unsetPicture(int width, int height);

}  // namespace vellora::x11::capture
