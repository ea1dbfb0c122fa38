#include "capture/Jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vellora::jpeg {

namespace {

struct HandleCloser {
  void operator()(void* handle) const {
    if (handle) tjDestroy(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// TurboJPEG handles are not shareable between threads, and making one per
// picture costs more than the small pictures do; each thread keeps its own.
tjhandle compressor() {
  thread_local Handle handle(tjInitCompress());
  return handle.get();
}

tjhandle decompressor() {
  thread_local Handle handle(tjInitDecompress());
  return handle.get();
}

}  // namespace

int quality(double factor) {
  if (!std::isfinite(factor)) return 1;
  return std::clamp(static_cast<int>(std::lround(factor * 100)), 1, 100);
}

std::optional<std::vector<std::uint8_t>> encode(const Picture& picture, double factor) {
  tjhandle handle = compressor();
  if (!handle || picture.width <= 0 || picture.height <= 0 || picture.stride < picture.width * 4 ||
      picture.pixels.size() < static_cast<std::size_t>(picture.stride) * picture.height)
    return std::nullopt;
  // A worst-case output buffer, kept per thread, so the encoder never
  // reallocates and each picture costs one copy of its result.
  thread_local std::vector<std::uint8_t> scratch;
  unsigned long capacity = tjBufSize(picture.width, picture.height, TJSAMP_420);
  if (capacity == static_cast<unsigned long>(-1)) return std::nullopt;
  if (scratch.size() < capacity) scratch.resize(capacity);
  unsigned char* out = scratch.data();
  unsigned long size = capacity;
  int failed = tjCompress2(handle, picture.pixels.data(), picture.width, picture.stride, picture.height, TJPF_BGRX,
                           &out, &size, TJSAMP_420, quality(factor), TJFLAG_NOREALLOC);
  if (failed || out != scratch.data()) return std::nullopt;
  return std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
}

std::optional<Picture> decode(const std::vector<std::uint8_t>& bytes) {
  tjhandle handle = decompressor();
  if (!handle || bytes.empty()) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height, &subsampling, &colourspace) != 0)
    return std::nullopt;
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.stride = width * 4;
  picture.pixels.resize(static_cast<std::size_t>(picture.stride) * height);
  if (tjDecompress2(handle, bytes.data(), bytes.size(), picture.pixels.data(), width, picture.stride, height, TJPF_BGRA,
                    0) != 0)
    return std::nullopt;
  // TurboJPEG leaves the fourth byte as opaque for the BGRA layout.
  return picture;
}

}  // namespace vellora::jpeg
