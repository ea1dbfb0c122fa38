// The reduction of captured pixels to a picture's size: area averaging in
// fixed point, with SSE2 and (where the processor has it) AVX2 kernels, in
// chunks of output rows on the shared band threads. Pure pixel work on
// memory the caller owns; any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/ScreenCapture.h"

namespace vellora::x11::capture {

// Premultiplied BGRA pixels borrowed from a picture or a shared-memory image.
struct PixelView {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }
};

// How many of a source's rows may be read yet, for a reduction that runs
// while the picture is still being read back; the reader opens rows in
// order, the reduction's threads wait for the ones they need.
class RowGate {
 public:
  void open(int rows) {
    {
      std::scoped_lock hold(lock_);
      open_ = std::max(open_, rows);
    }
    changed_.notify_all();
  }
  void await(int rows) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return open_ >= rows; });
  }

 private:
  std::mutex lock_;  // guards open_
  std::condition_variable changed_;
  int open_ = 0;
};

// Reduces (or copies) `source` to width x height into `out`, on every
// usable core: the reduction is the largest share of a screenshot's time,
// and chunks of output rows need nothing from each other.
// `opaque`: the output's alpha is set to full on the way (the source's
// fourth byte may be undefined padding). With a gate, each chunk waits for
// its source rows, and `meanwhile` (which opens them) runs on the calling
// thread before that thread takes chunks too. `finished` is told, on the
// thread that reduced them, of each chunk's output rows [first, first +
// count) once they are final (not when the size stays and rows are copied).
void reduce(const PixelView& source, std::uint8_t* out, std::size_t outStride, int width, int height,
            bool opaque = false, RowGate* gate = nullptr, const std::function<void()>& meanwhile = {},
            const std::function<void(int first, int count)>& finished = {});

// A picture of that size, every byte zero.
Picture blankPicture(int width, int height);

}  // namespace vellora::x11::capture
