#include "capture/Jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "capture/JpegPlanes.h"
#include "threads/BandPool.h"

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

// One complete JPEG stream of `rows` rows from `first` on, in the thread's
// own worst-case buffer so the encoder never reallocates; empty on failure.
// The view stays valid until the thread encodes again.
struct Encoded {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

Encoded encodeRows(const Picture& picture, int first, int rows, int quality) {
  tjhandle handle = compressor();
  if (!handle) return {};
  thread_local std::vector<std::uint8_t> scratch;
  unsigned long capacity = tjBufSize(picture.width, rows, TJSAMP_420);
  if (capacity == static_cast<unsigned long>(-1)) return {};
  if (scratch.size() < capacity) scratch.resize(capacity);
  unsigned char* out = scratch.data();
  unsigned long size = capacity;
  int failed = 0;
  if (convertsHere()) {
    // The encoder's own conversion costs a fifth of its time: see JpegPlanes.
    thread_local Planes planes;
    convert(picture, first, rows, planes);
    const unsigned char* sources[3] = {planes.luma.data(), planes.blue.data(), planes.red.data()};
    const int strides[3] = {planes.lumaStride, planes.chromaStride, planes.chromaStride};
    failed = tjCompressFromYUVPlanes(handle, sources, picture.width, strides, rows, TJSAMP_420, &out, &size, quality,
                                     TJFLAG_NOREALLOC);
  } else {
    const std::uint8_t* top = picture.pixels.data() + static_cast<std::size_t>(first) * picture.stride;
    failed = tjCompress2(handle, top, picture.width, picture.stride, rows, TJPF_BGRX, &out, &size, TJSAMP_420, quality,
                         TJFLAG_NOREALLOC);
  }
  if (failed || out != scratch.data()) return {};
  return {scratch.data(), size};
}

// Where the start-of-scan segment of a TurboJPEG stream lies, where its
// entropy-coded data begins (just past that segment), and where its frame
// header keeps the height; all 0 when the stream is not laid out as expected.
struct Layout {
  std::size_t sos = 0;  // the start-of-scan marker
  std::size_t scan = 0;
  std::size_t height = 0;
};

Layout layoutOf(const std::uint8_t* data, std::size_t size) {
  Layout out;
  std::size_t at = 2;
  while (at + 4 <= size && data[at] == 0xFF) {
    std::uint8_t marker = data[at + 1];
    std::size_t length = static_cast<std::size_t>(data[at + 2]) << 8 | data[at + 3];
    if (marker == 0xC0 && at + 7 <= size) out.height = at + 5;
    if (marker == 0xDA) out.sos = at;
    at += 2 + length;
    if (marker == 0xDA) {
      out.scan = at <= size ? at : 0;
      return out;
    }
  }
  return {};
}

void putShort(std::vector<std::uint8_t>& out, std::size_t at, unsigned value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

// Each band's scan starts with fresh DC predictions, which is what a restart
// marker means, so the bands follow each other with RSTn markers between
// them and a restart interval of one band.
//
// Small pictures are not worth the hand-over. Larger ones go in bands of
// two MCU rows, many more than threads: the threads take the next band as
// they finish one, so a thread that waits for its core delays the picture
// by one small band only. nullopt: the picture is encoded whole.
std::optional<Bands> bandsOf(int width, int height) {
  constexpr int smallestBanded = 256, bandRows = 32, mcuRows = 16;  // 4:2:0
  if (width <= 0 || height < smallestBanded) return std::nullopt;
  const int wanted = (height + bandRows - 1) / bandRows;
  const int mcuLines = (height + mcuRows - 1) / mcuRows;
  const int linesPerBand = (mcuLines + wanted - 1) / wanted;
  Bands b;
  b.rowsPerBand = linesPerBand * mcuRows;
  b.count = (height + b.rowsPerBand - 1) / b.rowsPerBand;
  b.interval = static_cast<long>(linesPerBand) * ((width + mcuRows - 1) / mcuRows);
  if (b.count < 2 || b.interval > 0xFFFF) return std::nullopt;
  return b;
}

bool fits(const Picture& picture) {
  return picture.width > 0 && picture.height > 0 && picture.stride >= picture.width * 4 &&
         picture.pixels.size() >= static_cast<std::size_t>(picture.stride) * picture.height;
}

// Band `b` as one complete stream of its own; false when the encoder fails
// or its stream is not laid out as the joining expects.
bool encodeBand(const Picture& picture, int quality, const Bands& bands, int b, std::vector<std::uint8_t>& part) {
  try {
    Encoded e = encodeRows(picture, b * bands.rowsPerBand, bands.rowsOf(b, picture.height), quality);
    // Only the first band's headers are kept; the others give their scan.
    Layout l = e.data ? layoutOf(e.data, e.size) : Layout{};
    if (!l.scan || !l.height || e.size < l.scan + 2 || e.data[e.size - 2] != 0xFF || e.data[e.size - 1] != 0xD9)
      return false;
    part.assign(e.data, e.data + e.size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// nullopt when the bands' tables differ or a stream is not as expected; the
// caller then encodes the picture whole.
std::optional<std::vector<std::uint8_t>> joinBands(const Picture& picture, const Bands& bands,
                                                   const std::vector<std::vector<std::uint8_t>>& parts) {
  const Layout head = layoutOf(parts[0].data(), parts[0].size());
  const std::size_t sos = head.sos;
  std::size_t total = head.scan + 6;
  for (const auto& p : parts) total += p.size() - layoutOf(p.data(), p.size()).scan;
  std::vector<std::uint8_t> out;
  out.reserve(total + 2 * static_cast<std::size_t>(bands.count));
  out.insert(out.end(), parts[0].begin(), parts[0].begin() + static_cast<std::ptrdiff_t>(sos));
  putShort(out, head.height, static_cast<unsigned>(picture.height));
  const std::uint8_t restartInterval[] = {0xFF,
                                          0xDD,
                                          0x00,
                                          0x04,
                                          static_cast<std::uint8_t>(bands.interval >> 8),
                                          static_cast<std::uint8_t>(bands.interval)};
  out.insert(out.end(), std::begin(restartInterval), std::end(restartInterval));
  out.insert(out.end(), parts[0].begin() + static_cast<std::ptrdiff_t>(sos),
             parts[0].begin() + static_cast<std::ptrdiff_t>(head.scan));
  for (int b = 0; b < bands.count; ++b) {
    const auto& p = parts[b];
    Layout l = layoutOf(p.data(), p.size());
    // Tables and scan header must match the first band's byte for byte
    // (apart from the height) for the scans to join.
    if (l.scan != head.scan || std::memcmp(p.data(), parts[0].data(), head.height) != 0 ||
        std::memcmp(p.data() + head.height + 2, parts[0].data() + head.height + 2, head.scan - head.height - 2) != 0)
      return std::nullopt;
    if (b > 0) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(0xD0 + (b - 1) % 8));
    }
    // The scan without the end-of-image marker; the encoder pads each scan
    // to a whole byte, as a restart marker needs.
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(l.scan), p.end() - 2);
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

std::optional<std::vector<std::uint8_t>> encodeBanded(const Picture& picture, int quality, const Bands& bands) {
  std::vector<std::vector<std::uint8_t>> parts(bands.count);
  std::vector<char> failed(bands.count, 0);
  // At most eight bands at once: a display's picture has about thirty, and
  // more encoders than eight took longer on a machine busy with other work.
  constexpr int mostEncoders = 8;
  BandPool::Work work;
  work.bands = bands.count;
  work.helpers = mostEncoders - 1;
  work.band = [&](int b) { failed[b] = encodeBand(picture, quality, bands, b, parts[b]) ? 0 : 1; };
  BandPool::shared().run(work);
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return std::nullopt;
  return joinBands(picture, bands, parts);
}

}  // namespace

int quality(double factor) {
  if (!std::isfinite(factor)) return 1;
  return std::clamp(static_cast<int>(std::lround(factor * 100)), 1, 100);
}

std::optional<std::vector<std::uint8_t>> encodeWhole(const Picture& picture, double factor) {
  if (!fits(picture)) return std::nullopt;
  Encoded e = encodeRows(picture, 0, picture.height, quality(factor));
  if (!e.data) return std::nullopt;
  return std::vector<std::uint8_t>(e.data, e.data + e.size);
}

std::optional<std::vector<std::uint8_t>> encode(const Picture& picture, double factor) {
  if (!fits(picture)) return std::nullopt;
  if (auto bands = bandsOf(picture.width, picture.height))
    if (auto joined = encodeBanded(picture, quality(factor), *bands)) return joined;
  return encodeWhole(picture, factor);
}

BandedEncoding::BandedEncoding(double factor) : factor_(factor) {}

BandedEncoding::~BandedEncoding() = default;

void BandedEncoding::begin(const Picture& picture) {
  pixels_ = picture.pixels.data();
  width_ = picture.width, height_ = picture.height, stride_ = picture.stride;
  bands_.reset();
  if (fits(picture)) bands_ = bandsOf(picture.width, picture.height);
  const int count = bands_ ? bands_->count : 0;
  told_ = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(count));
  parts_.assign(static_cast<std::size_t>(count), {});
  encoded_.assign(static_cast<std::size_t>(count), 0);
}

bool BandedEncoding::isTheOneBegun(const Picture& picture) const {
  return bands_ && picture.pixels.data() == pixels_ && picture.width == width_ && picture.height == height_ &&
         picture.stride == stride_;
}

void BandedEncoding::rowsFinal(const Picture& picture, int first, int count) {
  if (!isTheOneBegun(picture)) return;
  const Bands& bands = *bands_;
  const int end = std::min(first + count, height_);
  for (int row = std::max(first, 0); row < end;) {
    const int b = row / bands.rowsPerBand;
    const int bandEnd = std::min(end, (b + 1) * bands.rowsPerBand);
    const int rows = bands.rowsOf(b, height_);
    // The thread that tells a band's last rows encodes it; the count's
    // order makes every thread's rows of the band visible to it.
    if (told_[b].fetch_add(bandEnd - row, std::memory_order_acq_rel) + (bandEnd - row) == rows)
      encoded_[b] = encodeBand(picture, quality(factor_), bands, b, parts_[b]) ? 1 : 0;
    row = bandEnd;
  }
}

std::optional<std::vector<std::uint8_t>> BandedEncoding::take(const Picture& picture) {
  if (!isTheOneBegun(picture)) return std::nullopt;
  for (int b = 0; b < bands_->count; ++b)
    if (!encoded_[b] || told_[b].load(std::memory_order_acquire) != bands_->rowsOf(b, height_)) return std::nullopt;
  return joinBands(picture, *bands_, parts_);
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
