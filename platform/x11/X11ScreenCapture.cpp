#include "platform/x11/X11ScreenCapture.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/xcb.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"

namespace vellora::x11 {

namespace {

const char* const unreachable = "the X server cannot be reached";
const char* const noDisplay = "the display is not available";
const char* const noWindow = "the window is not on screen";
const char* const emptySize = "the picture size is empty";
const char* const composeFailed = "the X server could not compose the picture";

// ---------------------------------------------------------------------------
// Area-averaging reduction.

// Premultiplied BGRA pixels borrowed from a picture or a shared-memory image.
struct PixelView {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }
};

constexpr int weightBits = 14;
constexpr std::uint32_t weightOne = 1u << weightBits;

// For each output pixel along one axis: the first source pixel it covers and
// one weight per covered source pixel (its share of the output pixel's
// area), in fixed point summing to exactly weightOne.
struct Taps {
  int size = 0;  // taps per output pixel, padded with zero weights
  std::vector<int> first;
  std::vector<std::uint16_t> weight;

  Taps(int source, int output) : first(output) {
    const double ratio = static_cast<double>(source) / output;
    // Every load stays inside the source row, also for a source narrower
    // than the taps would be.
    size = std::min(static_cast<int>(std::ceil(ratio)) + 1, source);
    weight.assign(static_cast<std::size_t>(output) * size, 0);
    for (int o = 0; o < output; ++o) {
      double a = o * ratio, b = std::min<double>((o + 1) * ratio, source);
      int i0 = std::min(static_cast<int>(a), source - 1);
      i0 = std::clamp(i0, 0, std::max(0, source - size));
      first[o] = i0;
      std::uint32_t sum = 0;
      int largest = 0;
      std::uint16_t* w = &weight[static_cast<std::size_t>(o) * size];
      for (int k = 0; k < size && i0 + k < source; ++k) {
        double cover = std::min(b, i0 + k + 1.0) - std::max(a, double(i0 + k));
        if (cover <= 0) continue;
        w[k] = static_cast<std::uint16_t>(std::lround(cover / (b - a) * weightOne));
        sum += w[k];
        if (w[k] > w[largest]) largest = k;
      }
      w[largest] = static_cast<std::uint16_t>(w[largest] + static_cast<int>(weightOne) - static_cast<int>(sum));
    }
  }
};

// The horizontal taps laid out for the kernels below: each output pixel
// takes its source pixels four at a time in one 16-byte load, and the
// unpacking pairs taps (0, 2) and (1, 3) of each four, so their weights are
// stored that way, each pair repeated across four lanes. Neighbouring output
// pixels o, o + 1 (o even) keep theirs side by side, a 32-byte register's two
// halves: for each four taps, (0, 2) of both, then (1, 3) of both.
struct Across {
  int groups = 0;  // loads of four source pixels per output pixel
  std::vector<int> first;
  std::vector<std::uint32_t> weight;
  // Output pixels from here on would load past the end of the source row and
  // take their source pixels from a copy.
  int copiedFrom = 0;

  Across(const Taps& taps, int sourceWidth) : groups((taps.size + 3) / 4), first(taps.first) {
    const int width = static_cast<int>(first.size());
    weight.assign(static_cast<std::size_t>(width + 1) / 2 * groups * 16, 0);
    copiedFrom = width;
    for (int o = 0; o < width; ++o) {
      const std::uint16_t* w = &taps.weight[static_cast<std::size_t>(o) * taps.size];
      auto tap = [&](int k) -> std::uint32_t { return k < taps.size ? w[k] : 0; };
      for (int g = 0; g < groups; ++g) {
        std::uint32_t* even = weightsOf(o, g);
        std::uint32_t* odd = even + 8;
        for (int lane = 0; lane < 4; ++lane) {
          even[lane] = tap(4 * g) | tap(4 * g + 2) << 16;
          odd[lane] = tap(4 * g + 1) | tap(4 * g + 3) << 16;
        }
      }
      if (copiedFrom == width && first[o] + 4 * groups > sourceWidth) copiedFrom = o;
    }
  }

  // Taps (0, 2) of group g of output pixel o; taps (1, 3) lie 8 further on.
  std::uint32_t* weightsOf(int o, int g) {
    return &weight[(static_cast<std::size_t>(o / 2) * groups + g) * 16 + (o % 2) * 4];
  }
  const std::uint32_t* weightsOf(int o, int g) const { return const_cast<Across*>(this)->weightsOf(o, g); }
};

// One source row reduced across into 16-bit values scaled by 64, two output
// pixels at a time so that each store fills a register. `Groups` is the
// number of four-pixel loads per output pixel when known at compile time
// (0: as the taps say). `copy` holds groups x 16 bytes.
template <int Groups>
void reduceAcross(const std::uint8_t* in, int sourceWidth, const Across& across, std::uint16_t* dst, int width,
                  std::uint8_t* copy, int o = 0) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(128);
  const int groups = Groups ? Groups : across.groups;
  auto pixel = [&](int o, const std::uint8_t* p) {
    __m128i acc = half;
    for (int g = 0; g < groups; ++g) {
      const std::uint32_t* w = across.weightsOf(o, g);
      __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g));
      __m128i lo = _mm_unpacklo_epi8(four, zero), hi = _mm_unpackhi_epi8(four, zero);
      acc = _mm_add_epi32(
          acc, _mm_madd_epi16(_mm_unpacklo_epi16(lo, hi), _mm_loadu_si128(reinterpret_cast<const __m128i*>(w))));
      acc = _mm_add_epi32(
          acc, _mm_madd_epi16(_mm_unpackhi_epi16(lo, hi), _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8))));
    }
    return _mm_srli_epi32(acc, 8);
  };
  auto at = [&](int o) { return in + static_cast<std::size_t>(across.first[o]) * 4; };
  const int fast = std::min(across.copiedFrom, width);
  // Values stay below 2^15, so the signed pack keeps them.
  for (; o + 2 <= fast; o += 2)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * o),
                     _mm_packs_epi32(pixel(o, at(o)), pixel(o + 1, at(o + 1))));
  for (; o < width; ++o) {
    const std::uint8_t* p = at(o);
    if (o >= across.copiedFrom) {
      // Past the row's end the weights are zero; the copy's zeros stand in.
      std::size_t size = static_cast<std::size_t>(groups) * 16;
      std::memset(copy, 0, size);
      std::memcpy(copy, p, std::min(size, static_cast<std::size_t>(sourceWidth - across.first[o]) * 4));
      p = copy;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * o), _mm_packs_epi32(pixel(o, p), zero));
  }
}

// Rows of 16-bit values combined down into one output row of 8-bit values,
// taps paired against their weights, sixteen values at a time. `Taps` is the
// number of rows when known at compile time (0: `taps`).
template <int Taps>
void reduceDown(const std::uint16_t* const* rows, const std::uint32_t* weights, int taps, std::uint8_t* dst,
                std::size_t values, bool opaque) {
  taps = Taps ? Taps : taps;
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << 19);
  const __m128i alpha = opaque ? _mm_set1_epi32(static_cast<int>(0xFF000000u)) : zero;
  constexpr int mostPairs = 16;
  __m128i pair[mostPairs];
  const int pairs = std::min((taps + 1) / 2, mostPairs);
  for (int k = 0; k < pairs; ++k)
    pair[k] = _mm_set1_epi32(static_cast<int>(weights[2 * k] | (2 * k + 1 < taps ? weights[2 * k + 1] << 16 : 0)));
  auto eight = [&](std::size_t i) {
    __m128i lo = round, hi = round;
    for (int k = 0; k < pairs; ++k) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + i));
      __m128i b = 2 * k + 1 < taps ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + i)) : zero;
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), pair[k]));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), pair[k]));
    }
    return _mm_packs_epi32(_mm_srli_epi32(lo, 20), _mm_srli_epi32(hi, 20));
  };
  std::size_t i = 0;
  if (taps <= 2 * mostPairs) {
    for (; i + 16 <= values; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_or_si128(_mm_packus_epi16(eight(i), eight(i + 8)), alpha));
    for (; i + 8 <= values; i += 8) {
      __m128i words = eight(i);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(_mm_packus_epi16(words, words), alpha));
    }
  }
  for (; i < values; ++i) {
    std::uint32_t sum = 1u << 19;
    for (int k = 0; k < taps; ++k) sum += weights[k] * rows[k][i];
    dst[i] = opaque && i % 4 == 3 ? 0xFF : static_cast<std::uint8_t>(sum >> 20);
  }
}

// The same two passes with 32-byte registers, for processors that have
// them: the across pass takes two output pixels per register (one in each
// half), the down pass sixteen values. Same arithmetic, same result.
__attribute__((target("avx2"))) inline __m256i acrossPair(const std::uint8_t* p0, const std::uint8_t* p1,
                                                          const Across& across, int o, int groups) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = _mm256_set1_epi32(128);
  for (int g = 0; g < groups; ++g) {
    const auto* w = reinterpret_cast<const __m256i*>(across.weightsOf(o, g));
    __m256i four =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * g))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * g)), 1);
    __m256i lo = _mm256_unpacklo_epi8(four, zero), hi = _mm256_unpackhi_epi8(four, zero);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpacklo_epi16(lo, hi), _mm256_loadu_si256(w)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpackhi_epi16(lo, hi), _mm256_loadu_si256(w + 1)));
  }
  return _mm256_srli_epi32(acc, 8);
}

template <int Groups>
__attribute__((target("avx2"))) void reduceAcrossWide(const std::uint8_t* in, int sourceWidth, const Across& across,
                                                      std::uint16_t* dst, int width, std::uint8_t* copy, int o) {
  const int groups = Groups ? Groups : across.groups;
  const int fast = std::min(across.copiedFrom, width);
  for (; o + 4 <= fast; o += 4) {
    const std::uint8_t* p = in;
    const int* first = &across.first[static_cast<std::size_t>(o)];
    __m256i a = acrossPair(p + static_cast<std::size_t>(first[0]) * 4, p + static_cast<std::size_t>(first[1]) * 4,
                           across, o, groups);
    __m256i b = acrossPair(p + static_cast<std::size_t>(first[2]) * 4, p + static_cast<std::size_t>(first[3]) * 4,
                           across, o + 2, groups);
    // The pack interleaves the halves: o, o + 2 | o + 1, o + 3.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * o),
                        _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
  }
  reduceAcross<Groups>(in, sourceWidth, across, dst, width, copy, o);
}

template <int Taps>
__attribute__((target("avx2"))) void reduceDownWide(const std::uint16_t* const* rows, const std::uint32_t* weights,
                                                    int taps, std::uint8_t* dst, std::size_t values, bool opaque) {
  taps = Taps ? Taps : taps;
  constexpr int mostPairs = 16;
  if (taps > 2 * mostPairs) return reduceDown<0>(rows, weights, taps, dst, values, opaque);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i round = _mm256_set1_epi32(1 << 19);
  const __m256i alpha = opaque ? _mm256_set1_epi32(static_cast<int>(0xFF000000u)) : zero;
  __m256i pair[mostPairs];
  const int pairs = (taps + 1) / 2;
  for (int k = 0; k < pairs; ++k)
    pair[k] = _mm256_set1_epi32(static_cast<int>(weights[2 * k] | (2 * k + 1 < taps ? weights[2 * k + 1] << 16 : 0)));
  std::size_t i = 0;
  for (; i + 32 <= values; i += 32) {
    __m256i words[2];
    for (int half = 0; half < 2; ++half) {
      __m256i lo = round, hi = round;
      for (int k = 0; k < pairs; ++k) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * k] + i + 16 * half));
        __m256i b = 2 * k + 1 < taps
                        ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2 * k + 1] + i + 16 * half))
                        : zero;
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair[k]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair[k]));
      }
      words[half] = _mm256_packs_epi32(_mm256_srli_epi32(lo, 20), _mm256_srli_epi32(hi, 20));
    }
    // The pack interleaves the halves: 0-7, 16-23 | 8-15, 24-31.
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words[0], words[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_or_si256(bytes, alpha));
  }
  std::size_t rest = i;
  const std::uint16_t* shifted[2 * mostPairs];
  for (int k = 0; k < taps; ++k) shifted[k] = rows[k] + rest;
  reduceDown<Taps>(shifted, weights, taps, dst + rest, values - rest, opaque);
}

bool hasWideRegisters() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

// One reduction of a source picture to an output size, in chunks of output
// rows that need nothing from each other: a chunk reduces the source rows it
// covers across into a ring of 16-bit rows, then combines them down.
class Reduction {
 public:
  Reduction(const PixelView& source, std::uint8_t* out, std::size_t outStride, int width, int height, bool opaque)
      : source_(source),
        out_(out),
        outStride_(outStride),
        width_(width),
        height_(height),
        opaque_(opaque),
        taps_(source.width, width),
        down_(source.height, height),
        across_(taps_, source.width) {}

  // Chunks of this many rows keep the threads evenly busy; each repeats
  // the across pass of a row or two its neighbour also reduces.
  static constexpr int chunkRows = 32;
  int chunks() const { return (height_ + chunkRows - 1) / chunkRows; }
  // The source rows [0, n) that chunk c reads.
  int sourceRowsFor(int chunk) const {
    int last = std::min(height_, (chunk + 1) * chunkRows) - 1;
    return std::min(source_.height, down_.first[last] + down_.size);
  }

  // A thread's own buffers, for any number of its chunks.
  struct Scratch {
    std::vector<std::uint16_t> ring;
    std::vector<std::uint8_t> copy;
    std::vector<const std::uint16_t*> rows;
    std::vector<std::uint32_t> weights;
  };
  Scratch scratch() const {
    return {std::vector<std::uint16_t>(rowValues() * down_.size),
            std::vector<std::uint8_t>(static_cast<std::size_t>(across_.groups) * 16),
            std::vector<const std::uint16_t*>(down_.size), std::vector<std::uint32_t>(down_.size)};
  }

  void run(int chunk, Scratch& s) const {
    const int from = chunk * chunkRows, to = std::min(height_, from + chunkRows);
    const std::size_t values = rowValues();
    int reducedUpTo = down_.first[from] - 1;
    const bool wide = hasWideRegisters();
    auto across = wide ? (across_.groups == 1 ? &reduceAcrossWide<1> : &reduceAcrossWide<0>)
                       : (across_.groups == 1 ? &reduceAcross<1> : &reduceAcross<0>);
    for (int o = from; o < to; ++o) {
      const std::uint16_t* w = &down_.weight[static_cast<std::size_t>(o) * down_.size];
      int taps = 0;
      for (int k = 0; k < down_.size; ++k) {
        if (w[k] == 0) continue;
        int y = down_.first[o] + k;
        for (; reducedUpTo < y; ++reducedUpTo)
          across(source_.row(reducedUpTo + 1), source_.width, across_,
                 &s.ring[((reducedUpTo + 1) % down_.size) * values], width_, s.copy.data(), 0);
        s.rows[taps] = &s.ring[(y % down_.size) * values];
        s.weights[taps++] = w[k];
      }
      auto down = wide ? (taps == 2   ? &reduceDownWide<2>
                          : taps == 3 ? &reduceDownWide<3>
                                      : &reduceDownWide<0>)
                       : (taps == 2   ? &reduceDown<2>
                          : taps == 3 ? &reduceDown<3>
                                      : &reduceDown<0>);
      down(s.rows.data(), s.weights.data(), taps, out_ + o * outStride_, values, opaque_);
    }
  }

 private:
  std::size_t rowValues() const { return static_cast<std::size_t>(width_) * 4; }

  PixelView source_;
  std::uint8_t* out_;
  std::size_t outStride_;
  int width_, height_;
  bool opaque_;
  Taps taps_, down_;
  Across across_;
};

// The count of cores this process may run on: more threads than that only
// take turns.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Threads for the chunks of a reduction, started on first use and kept for
// the process: starting threads for each picture cost as much as the
// reduction itself.
class BandThreads {
 public:
  static constexpr int most = 12;

  static BandThreads& shared() {
    static BandThreads threads;
    return threads;
  }

  int count() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs every job, the first on the calling thread after `meanwhile`, and
  // returns when all are done.
  void run(std::vector<std::function<void()>>& jobs, const std::function<void()>& meanwhile = {}) {
    if (jobs.empty()) return;
    {
      std::scoped_lock hold(lock_);
      for (std::size_t i = 1; i < jobs.size(); ++i) queue_.push_back(&jobs[i]);
      pending_ += jobs.size() - 1;
    }
    ready_.notify_all();
    if (meanwhile) meanwhile();
    jobs[0]();
    std::unique_lock hold(lock_);
    done_.wait(hold, [this] { return pending_ == 0; });
  }

  ~BandThreads() {
    {
      std::scoped_lock hold(lock_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  BandThreads() {
    int helpers = std::clamp(usableCores(), 1, most) - 1;
    for (int i = 0; i < helpers; ++i) workers_.emplace_back([this] { work(); });
  }

  void work() {
    for (;;) {
      std::function<void()>* job = nullptr;
      {
        std::unique_lock hold(lock_);
        ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      (*job)();
      bool last = false;
      {
        std::scoped_lock hold(lock_);
        last = --pending_ == 0;
      }
      if (last) done_.notify_all();
    }
  }

  std::mutex lock_;  // guards the queue, the count of unfinished jobs, the stop flag
  std::condition_variable ready_, done_;
  std::deque<std::function<void()>*> queue_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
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

// Chunks of output rows on every usable core: the reduction is the largest
// share of a screenshot's time, and chunks need nothing from each other.
// `opaque`: the output's alpha is set to full on the way (the source's
// fourth byte may be undefined padding). With a gate, each chunk waits for
// its source rows, and `meanwhile` (which opens them) runs on the calling
// thread before that thread takes chunks too.
void reduce(const PixelView& source, std::uint8_t* out, std::size_t outStride, int width, int height,
            bool opaque = false, RowGate* gate = nullptr, const std::function<void()>& meanwhile = {}) {
  if (width == source.width && height == source.height) {
    if (meanwhile) meanwhile();
    if (gate) gate->await(source.height);
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = out + y * outStride;
      std::memcpy(row, source.row(y), static_cast<std::size_t>(width) * 4);
      if (opaque)
        for (int x = 0; x < width; ++x) row[4 * x + 3] = 0xFF;
    }
    return;
  }
  const Reduction reduction(source, out, outStride, width, height, opaque);
  const int chunks = reduction.chunks();
  std::atomic<int> next{0};
  std::vector<std::function<void()>> jobs(std::min(chunks, BandThreads::shared().count()), [&] {
    Reduction::Scratch scratch = reduction.scratch();
    for (int c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      if (gate) gate->await(reduction.sourceRowsFor(c));
      reduction.run(c, scratch);
    }
  });
  BandThreads::shared().run(jobs, meanwhile);
}

Picture blankPicture(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.stride = width * 4;
  p.pixels.resize(static_cast<std::size_t>(p.stride) * height);
  return p;
}

// ---------------------------------------------------------------------------
// X helpers.

struct Monitor {
  std::uint32_t id = 0;
  bool primary = false;
  Rect bounds;
};

// Whether the server lists monitors (RandR 1.5), asked once per connection.
bool hasMonitors(Display* d) {
  thread_local std::unordered_map<Display*, bool> known;
  auto it = known.find(d);
  if (it != known.end()) return it->second;
  int event = 0, error = 0, major = 0, minor = 0;
  bool present = XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 5));
  known.emplace(d, present);
  return present;
}

// RandR's monitors in its order; the root window when it reports none.
std::vector<Monitor> monitorsOf(Display* d) {
  std::vector<Monitor> out;
  Window root = DefaultRootWindow(d);
  if (hasMonitors(d)) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      const auto& m = monitors[i];
      out.push_back({static_cast<std::uint32_t>(m.name), m.primary != 0,
                     Rect{double(m.x), double(m.y), double(m.width), double(m.height)}});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    int screen = DefaultScreen(d);
    out.push_back({X11ScreenCapture::rootDisplayID, true,
                   Rect{0, 0, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen))}});
  }
  return out;
}

std::optional<unsigned long> cardinal(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actualType, &format, &count, &after, &data) == Success &&
      data && actualType == type && format == 32 && count == 1)
    out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

pid_t serverPidOf(Display* d, Window w) {
  int event = 0, error = 0;
  if (!XResQueryExtension(d, &event, &error)) return 0;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  pid_t pid = 0;
  if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(count, values);
  }
  return pid > 0 ? pid : 0;
}

// One top-level window (a child of the root) as it is drawn.
struct Layer {
  Window window = None;
  Window client = None;  // the application's window inside a manager's frame
  pid_t pid = 0;         // 0 when nobody can say
  Rect outer;            // border included, root coordinates
  int border = 0;
  Visual* visual = nullptr;
  int depth = 0;
};

struct Atoms {
  Atom wmState = None, netWmPid = None, rootPixmap = None;
  // One round trip for all three.
  explicit Atoms(Display* d) {
    char* names[] = {const_cast<char*>("WM_STATE"), const_cast<char*>("_NET_WM_PID"),
                     const_cast<char*>("_XROOTPMAP_ID")};
    Atom atoms[3] = {None, None, None};
    XInternAtoms(d, names, 3, False, atoms);
    wmState = atoms[0], netWmPid = atoms[1], rootPixmap = atoms[2];
  }
};

// A reply of XCB's, freed with the object.
template <typename T>
struct Reply {
  T* reply;
  explicit Reply(T* r) : reply(r) {}
  ~Reply() { std::free(reply); }
  Reply(Reply&& o) noexcept : reply(std::exchange(o.reply, nullptr)) {}
  Reply(const Reply&) = delete;
  T* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

// What two properties say about a batch of windows: whether each carries
// WM_STATE, and its _NET_WM_PID (0 when absent). All requests go out before
// the first reply is read: one round trip for the batch.
struct Marks {
  std::vector<bool> managed;
  std::vector<pid_t> pid;
};
Marks marksOf(xcb_connection_t* c, const std::vector<xcb_window_t>& windows, const Atoms& atoms) {
  std::vector<xcb_get_property_cookie_t> state, pid;
  for (xcb_window_t w : windows) {
    state.push_back(xcb_get_property(c, 0, w, atoms.wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
    pid.push_back(xcb_get_property(c, 0, w, atoms.netWmPid, XCB_ATOM_CARDINAL, 0, 1));
  }
  Marks marks{std::vector<bool>(windows.size()), std::vector<pid_t>(windows.size())};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Reply s(xcb_get_property_reply(c, state[i], nullptr));
    marks.managed[i] = s && s->type != XCB_NONE;
    Reply p(xcb_get_property_reply(c, pid[i], nullptr));
    if (p && p->type == XCB_ATOM_CARDINAL && p->format == 32 && xcb_get_property_value_length(p.reply) == 4) {
      std::uint32_t value = *static_cast<std::uint32_t*>(xcb_get_property_value(p.reply));
      if (value > 0 && value < 0x7fffffff) marks.pid[i] = static_cast<pid_t>(value);
    }
  }
  return marks;
}

std::vector<std::vector<xcb_window_t>> childrenOf(xcb_connection_t* c, const std::vector<xcb_window_t>& windows) {
  std::vector<xcb_query_tree_cookie_t> cookies;
  for (xcb_window_t w : windows) cookies.push_back(xcb_query_tree(c, w));
  std::vector<std::vector<xcb_window_t>> out(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Reply tree(xcb_query_tree_reply(c, cookies[i], nullptr));
    if (!tree) continue;
    xcb_window_t* children = xcb_query_tree_children(tree.reply);
    out[i].assign(children, children + xcb_query_tree_children_length(tree.reply));
  }
  return out;
}

// The viewable top-level windows, bottom to top, that touch `area`, each
// with the client inside it (the top-level itself when it carries WM_STATE
// or no manager frames it, else the first window up to two levels down that
// does) and the client's process. A handful of round trips whatever the
// number of windows.
std::vector<Layer> layersOf(Display* d, const Rect& area, const Atoms& atoms) {
  std::vector<Layer> out;
  xcb_connection_t* c = XGetXCBConnection(d);
  const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
  std::vector<xcb_window_t> tops;
  if (auto found = childrenOf(c, {root}); !found.empty()) tops = std::move(found[0]);

  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
  std::vector<xcb_get_geometry_cookie_t> geometryCookies;
  for (xcb_window_t w : tops) {
    attributeCookies.push_back(xcb_get_window_attributes(c, w));
    geometryCookies.push_back(xcb_get_geometry(c, w));
  }
  std::vector<bool> overrideRedirect;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    Reply a(xcb_get_window_attributes_reply(c, attributeCookies[i], nullptr));
    Reply g(xcb_get_geometry_reply(c, geometryCookies[i], nullptr));
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    Layer layer;
    layer.window = tops[i];
    layer.border = g->border_width;
    layer.outer = Rect{double(g->x), double(g->y), double(g->width + 2 * g->border_width),
                       double(g->height + 2 * g->border_width)};
    if (layer.outer.intersected(area).isEmpty()) continue;
    layer.depth = g->depth;
    layer.visual = nullptr;
    for (int s = 0; s < ScreenCount(d) && !layer.visual; ++s) {
      Screen* screen = ScreenOfDisplay(d, s);
      for (int k = 0; k < screen->ndepths && !layer.visual; ++k)
        for (int v = 0; v < screen->depths[k].nvisuals; ++v)
          if (screen->depths[k].visuals[v].visualid == a->visual) layer.visual = &screen->depths[k].visuals[v];
    }
    if (!layer.visual) continue;
    out.push_back(layer);
    overrideRedirect.push_back(a->override_redirect != 0);
  }

  std::vector<xcb_window_t> windows;
  for (const auto& l : out) windows.push_back(static_cast<xcb_window_t>(l.window));
  Marks marks = marksOf(c, windows, atoms);
  std::vector<std::size_t> framed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].client = out[i].window;
    out[i].pid = marks.pid[i];
    if (!overrideRedirect[i] && !marks.managed[i]) framed.push_back(i);
  }
  // Look inside the manager's frames, one level at a time for all of them.
  std::vector<xcb_window_t> level;
  for (std::size_t i : framed) level.push_back(windows[i]);
  std::vector<std::size_t> owner = framed;
  for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
    auto children = childrenOf(c, level);
    std::vector<xcb_window_t> next;
    std::vector<std::size_t> nextOwner;
    for (std::size_t k = 0; k < level.size(); ++k)
      for (xcb_window_t child : children[k]) {
        next.push_back(child);
        nextOwner.push_back(owner[k]);
      }
    Marks inside = marksOf(c, next, atoms);
    std::set<std::size_t> found;
    for (std::size_t k = 0; k < next.size(); ++k) {
      if (!inside.managed[k] || found.count(nextOwner[k])) continue;
      found.insert(nextOwner[k]);
      out[nextOwner[k]].client = next[k];
      out[nextOwner[k]].pid = inside.pid[k];
    }
    level.clear();
    owner.clear();
    for (std::size_t k = 0; k < next.size(); ++k)
      if (!found.count(nextOwner[k])) {
        level.push_back(next[k]);
        owner.push_back(nextOwner[k]);
      }
  }
  // The server knows the owner of a window that does not say.
  for (auto& l : out)
    if (l.pid == 0) l.pid = serverPidOf(d, l.client);
  return out;
}

bool drawnBy(const ContentFilter& filter, pid_t pid) {
  bool listed =
      pid > 0 && std::find(filter.applications.begin(), filter.applications.end(), pid) != filter.applications.end();
  return filter.kind == ContentFilter::Kind::includingApplications ? listed : !listed;
}

bool hasAlpha(Display* d, Visual* visual) {
  XRenderPictFormat* format = visual ? XRenderFindVisualFormat(d, visual) : nullptr;
  return format && format->type == PictTypeDirect && format->direct.alphaMask != 0;
}

// The pointer's image and where it is, as the server says.
struct CursorFree {
  void operator()(XFixesCursorImage* image) const {
    if (image) XFree(image);
  }
};
using CursorImage = std::unique_ptr<XFixesCursorImage, CursorFree>;

// Draws the pointer into rows [from, to) of opaque pixels whose top-left
// corner lies at `origin` in root coordinates.
void drawCursor(const XFixesCursorImage& cursor, std::uint8_t* pixels, std::size_t stride, int width, int from, int to,
                Point origin) {
  int left = cursor.x - cursor.xhot - static_cast<int>(origin.x);
  int top = cursor.y - cursor.yhot - static_cast<int>(origin.y);
  for (int y = std::max(0, from - top); y < cursor.height; ++y) {
    int py = top + y;
    if (py >= to) break;
    for (int x = 0; x < cursor.width; ++x) {
      int px = left + x;
      if (px < 0 || px >= width) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      auto argb = static_cast<std::uint32_t>(cursor.pixels[y * cursor.width + x]);
      std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = pixels + static_cast<std::size_t>(py) * stride + 4 * px;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t s = (argb >> (8 * c)) & 0xFF;
        p[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (p[c] * (255 - alpha) + 127) / 255));
      }
    }
  }
}

struct IntRect {
  int x = 0, y = 0, width = 0, height = 0;
};

IntRect pixelsOf(const Rect& r) {
  int x0 = static_cast<int>(std::lround(r.minX())), y0 = static_cast<int>(std::lround(r.minY()));
  int x1 = static_cast<int>(std::lround(r.maxX())), y1 = static_cast<int>(std::lround(r.maxY()));
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// The background and the filter's windows, bottom to top, drawn into the
// canvas picture one strip of rows at a time, each strip whole before the
// next: the strips can then be read back while later ones are drawn. Holds
// the server's regions and pictures for the windows until it ends.
class Composition {
 public:
  Composition(Display* d, ::Picture target, IntRect area, const ContentFilter& filter, const std::vector<Layer>& layers,
              const Atoms& atoms, Visual* rootVisual)
      : d_(d), target_(target), area_(area) {
    // The background goes only where no opaque window will cover it.
    XRectangle whole{0, 0, static_cast<unsigned short>(area.width), static_cast<unsigned short>(area.height)};
    bare_ = XFixesCreateRegion(d, &whole, 1);
    for (const auto& l : layers) {
      if (!drawnBy(filter, l.pid)) continue;
      XRenderPictFormat* format = XRenderFindVisualFormat(d, l.visual);
      if (!format) continue;
      Drawn w;
      w.dx = static_cast<int>(l.outer.x) - area.x, w.dy = static_cast<int>(l.outer.y) - area.y;
      w.width = static_cast<int>(l.outer.width), w.height = static_cast<int>(l.outer.height);
      // A shaped window covers only its shape.
      w.shape = XFixesCreateRegionFromWindow(d, l.window, WindowRegionBounding);
      XFixesTranslateRegion(d, w.shape, w.dx + l.border, w.dy + l.border);
      w.translucent = format->type == PictTypeDirect && format->direct.alphaMask != 0;
      if (!w.translucent) XFixesSubtractRegion(d, bare_, bare_, w.shape);
      w.content = XCompositeNameWindowPixmap(d, l.window);
      w.source = XRenderCreatePicture(d, w.content, format, 0, nullptr);
      drawn_.push_back(w);
    }
    if (filter.kind == ContentFilter::Kind::excludingApplications) {
      if (auto wallpaper = cardinal(d, DefaultRootWindow(d), atoms.rootPixmap, XA_PIXMAP); wallpaper && *wallpaper) {
        // A stale wallpaper id leaves black.
        XErrorTrap wallpaperTrap(d);
        wallpaper_ = XRenderCreatePicture(d, *wallpaper, XRenderFindVisualFormat(d, rootVisual), 0, nullptr);
        if (wallpaperTrap.sync() != 0) {
          XRenderFreePicture(d, wallpaper_);
          wallpaperTrap.sync();
          wallpaper_ = None;
        }
      }
    }
  }

  ~Composition() {
    XFixesSetPictureClipRegion(d_, target_, 0, 0, None);
    XFixesDestroyRegion(d_, bare_);
    for (const auto& w : drawn_) {
      XFixesDestroyRegion(d_, w.shape);
      XRenderFreePicture(d_, w.source);
      XFreePixmap(d_, w.content);
    }
    if (wallpaper_ != None) XRenderFreePicture(d_, wallpaper_);
  }
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  // Canvas rows [top, bottom).
  void draw(int top, int bottom) {
    const auto rows = static_cast<unsigned>(bottom - top), width = static_cast<unsigned>(area_.width);
    XFixesSetPictureClipRegion(d_, target_, 0, 0, bare_);
    if (wallpaper_ != None) {
      XRenderComposite(d_, PictOpSrc, wallpaper_, None, target_, area_.x, area_.y + top, 0, 0, 0, top, width, rows);
    } else {
      XRenderColor black{0, 0, 0, 0xFFFF};
      XRenderFillRectangle(d_, PictOpSrc, target_, &black, 0, top, width, rows);
    }
    for (const auto& w : drawn_) {
      int from = std::max(top, w.dy), to = std::min(bottom, w.dy + w.height);
      if (from >= to) continue;
      XFixesSetPictureClipRegion(d_, target_, 0, 0, w.shape);
      XRenderComposite(d_, w.translucent ? PictOpOver : PictOpSrc, w.source, None, target_, 0, from - w.dy, 0, 0, w.dx,
                       from, static_cast<unsigned>(w.width), static_cast<unsigned>(to - from));
    }
  }

 private:
  struct Drawn {
    XserverRegion shape = None;  // in canvas coordinates
    Pixmap content = None;
    ::Picture source = None;
    int dx = 0, dy = 0, width = 0, height = 0;
    bool translucent = false;
  };

  Display* d_;
  ::Picture target_;
  IntRect area_;
  XserverRegion bare_ = None;
  ::Picture wallpaper_ = None;
  std::vector<Drawn> drawn_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The capture thread's own state: its connection, whether it has asked for
// the top-level windows' pixmaps, and a shared-memory segment for reading
// pictures back.

// A System V shared-memory segment attached on both sides.
struct Segment {
  XShmSegmentInfo info{};
  std::size_t size = 0;

  // At least `bytes` bytes, or false.
  bool reserve(Display* d, std::size_t bytes) {
    if (size >= bytes) return true;
    release(d);
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    info.shmid = id;
    info.shmaddr = static_cast<char*>(address);
    info.readOnly = False;
    XErrorTrap trap(d);
    XShmAttach(d, &info);
    bool attached = trap.sync() == 0;
    // Gone as soon as both sides detach, also if the process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(address);
      info = {};
      return false;
    }
    size = bytes;
    return true;
  }

  void release(Display* d) {
    if (!size) return;
    XShmDetach(d, &info);
    XSync(d, False);
    shmdt(info.shmaddr);
    info = {};
    size = 0;
  }
};

struct X11ScreenCapture::Worker {
  Display* display = nullptr;
  bool redirected = false;
  bool shmAvailable = false;
  // Whether the server can draw into pixmaps whose pixels lie in our
  // shared memory, 32 bits a pixel, rows without padding.
  bool sharedPixmaps = false;
  Segment readBack;
  // The picture is composed in here, kept while the area's size stays; in
  // the canvas segment when the server can draw there, so that its pixels
  // need no reading back.
  Pixmap canvas = None;
  ::Picture canvasPicture = None;
  int canvasWidth = 0, canvasHeight = 0;
  bool canvasShared = false;
  Segment canvasPixels;

  ~Worker() { release(); }

  void release() {
    freeCanvas();
    readBack.release(display);
    canvasPixels.release(display);
  }

  void freeCanvas() {
    if (canvasPicture != None) XRenderFreePicture(display, canvasPicture);
    if (canvas != None) XFreePixmap(display, canvas);
    canvasPicture = None, canvas = None, canvasShared = false;
  }

  ::Picture canvasOf(int width, int height) {
    if (canvas != None && canvasWidth == width && canvasHeight == height) return canvasPicture;
    freeCanvas();
    const int screen = DefaultScreen(display);
    const int depth = DefaultDepth(display, screen);
    if (sharedPixmaps && canvasPixels.reserve(display, static_cast<std::size_t>(width) * 4 * height)) {
      XErrorTrap trap(display);
      Pixmap shared = XShmCreatePixmap(display, DefaultRootWindow(display), canvasPixels.info.shmaddr,
                                       &canvasPixels.info, width, height, depth);
      if (trap.sync() == 0) {
        canvas = shared, canvasShared = true;
      } else {
        sharedPixmaps = false;
        canvasPixels.release(display);
      }
    }
    if (canvas == None) canvas = XCreatePixmap(display, DefaultRootWindow(display), width, height, depth);
    canvasPicture = XRenderCreatePicture(display, canvas,
                                         XRenderFindVisualFormat(display, DefaultVisual(display, screen)), 0, nullptr);
    canvasWidth = width, canvasHeight = height;
    return canvasPicture;
  }

  // Every top-level window then keeps its content in a pixmap of its own,
  // also where others cover it. Automatic: the server still draws the
  // screen; a compositor's own redirection is unaffected.
  bool redirect() {
    if (redirected) return true;
    XErrorTrap trap(display);
    XCompositeRedirectSubwindows(display, DefaultRootWindow(display), CompositeRedirectAutomatic);
    redirected = trap.sync() == 0;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shmAvailable = XShmQueryVersion(display, &major, &minor, &pixmaps);
    sharedPixmaps = shmAvailable && pixmaps && XShmPixmapFormat(display) == ZPixmap &&
                    packedPixels(DefaultDepth(display, DefaultScreen(display)));
    return redirected;
  }

  // Whether pixmaps of `depth` keep 32 bits a pixel in rows of 4 x width
  // bytes.
  bool packedPixels(int depth) {
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool packed = false;
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == depth) packed = formats[i].bits_per_pixel == 32 && formats[i].scanline_pad == 32;
    if (formats) XFree(formats);
    return packed;
  }

  // Reads a rectangle of a drawable of depth 24 or 32 as 32-bit pixels and
  // hands it to `use` while the memory is valid.
  bool read(Drawable drawable, int depth, Visual* visual, IntRect r, const std::function<void(const PixelView&)>& use) {
    XErrorTrap trap(display);
    std::size_t stride = static_cast<std::size_t>(r.width) * 4;
    if (shmAvailable && !readBack.reserve(display, stride * r.height)) shmAvailable = false;
    if (shmAvailable) {
      XShmSegmentInfo& shm = readBack.info;
      XImage* image = XShmCreateImage(display, visual, depth, ZPixmap, shm.shmaddr, &shm, r.width, r.height);
      if (image) {
        bool ok = XShmGetImage(display, drawable, image, r.x, r.y, AllPlanes) && trap.sync() == 0 &&
                  image->bits_per_pixel == 32;
        if (ok)
          use({reinterpret_cast<const std::uint8_t*>(image->data), r.width, r.height,
               static_cast<std::size_t>(image->bytes_per_line)});
        image->data = nullptr;
        XDestroyImage(image);
        if (ok) return true;
      }
    }
    XImage* image = XGetImage(display, drawable, r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    bool ok = image && trap.sync() == 0 && image->bits_per_pixel == 32;
    if (ok)
      use({reinterpret_cast<const std::uint8_t*>(image->data), r.width, r.height,
           static_cast<std::size_t>(image->bytes_per_line)});
    if (image) XDestroyImage(image);
    return ok;
  }
};

// A thread beside the capture thread, with an X connection of its own
// (opened on first use), for work that a query hands over and waits for
// before it completes.
struct X11ScreenCapture::Side {
  std::mutex lock;  // guards the jobs and the stop flag
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;  // started with the first job

  void post(std::function<void()> job) {
    {
      std::scoped_lock hold(lock);
      jobs.push_back(std::move(job));
      if (!thread.joinable()) thread = std::thread([this] { work(); });
    }
    ready.notify_one();
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock hold(lock);
        ready.wait(hold, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  ~Side() {
    {
      std::scoped_lock hold(lock);
      stopping = true;
    }
    ready.notify_all();
    if (thread.joinable()) thread.join();
  }
};

X11ScreenCapture::X11ScreenCapture(X11Context& context)
    : context_(context),
      windows_(std::make_unique<X11WindowServer>(context)),
      workspace_(std::make_unique<X11Workspace>(context)),
      side_(std::make_unique<Side>()) {}

X11ScreenCapture::~X11ScreenCapture() {
  {
    std::scoped_lock hold(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Only the capture thread's queries hand work to the side thread, and
  // each waits for it.
  side_.reset();
}

void X11ScreenCapture::post(std::function<void(Worker&)> job) {
  {
    std::scoped_lock hold(lock_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  }
  ready_.notify_one();
}

void X11ScreenCapture::work() {
  Worker worker;
  for (;;) {
    std::function<void(Worker&)> job;
    {
      std::unique_lock hold(lock_);
      ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    worker.display = context_.threadDisplay();
    job(worker);
  }
  if (worker.display) worker.release();
}

void X11ScreenCapture::shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) {
  post([this, done = std::move(done)](Worker& worker) {
    CaptureResult<ShareableContent> result = CaptureFailure{unreachable};
    try {
      if (worker.display) result = contentOn(worker);
    } catch (const std::exception& e) {
      result = CaptureFailure{e.what()};
    }
    done(std::move(result));
  });
}

CaptureResult<ShareableContent> X11ScreenCapture::contentOn(Worker& worker) {
  // The applications (which scan the windows again and read the processes)
  // are gathered on the side thread while this one scans the windows.
  std::packaged_task<std::vector<RunningApp>()> gather([this] { return workspace_->runningApplications(); });
  std::future<std::vector<RunningApp>> gathered = gather.get_future();
  side_->post([&gather] { gather(); });
  X11WindowScan scan;
  ShareableContent content;
  try {
    scan = windows_->scan(true);
    if (scan.connected)
      for (const auto& m : monitorsOf(worker.display)) content.displays.push_back({m.id});
  } catch (...) {
    gathered.wait();
    throw;
  }
  // Waited for in any case: the task lives in this frame.
  std::vector<RunningApp> running = gathered.get();
  if (!scan.connected) return CaptureFailure{unreachable};
  std::set<pid_t> named;
  for (const auto& app : running) {
    if (!named.insert(app.pid).second) continue;
    content.applications.push_back({app.pid, app.bundleIdentifier.value_or("")});
  }
  for (const auto& w : scan.windows) {
    ShareableWindow s;
    s.windowID = w.id;
    if (w.pid > 0) s.owningPid = w.pid;
    s.onScreen = w.viewable;
    s.layer = w.layer;
    s.frame = w.bounds;
    content.windows.push_back(s);
    // Every process with a window is an application of the content, named
    // or not, so that a filter can leave it out.
    if (w.pid > 0 && named.insert(w.pid).second) content.applications.push_back({w.pid, ""});
  }
  return content;
}

void X11ScreenCapture::captureImage(const ContentFilter& filter, const CaptureConfiguration& config,
                                    std::function<void(CaptureResult<Picture>)> done) {
  post([this, filter, config, done = std::move(done)](Worker& worker) {
    CaptureResult<Picture> result = CaptureFailure{unreachable};
    try {
      if (!worker.display)
        result = CaptureFailure{unreachable};
      else if (config.width <= 0 || config.height <= 0)
        result = CaptureFailure{emptySize};
      else if (!worker.redirect())
        result = CaptureFailure{"the X server offers no window pixmaps"};
      else if (filter.kind == ContentFilter::Kind::singleWindow)
        result = captureWindow(worker, *windows_, filter, config);
      else
        result = captureDisplay(worker, filter, config);
    } catch (const std::exception& e) {
      result = CaptureFailure{e.what()};
    }
    done(std::move(result));
  });
}

CaptureResult<Picture> X11ScreenCapture::captureDisplay(Worker& worker, const ContentFilter& filter,
                                                        const CaptureConfiguration& config) {
  Display* d = worker.display;
  std::optional<Rect> bounds;
  for (const auto& m : monitorsOf(d))
    if (m.id == filter.displayID) bounds = m.bounds;
  if (!bounds) return CaptureFailure{noDisplay};
  Rect wanted = *bounds;
  if (config.sourceRect)
    wanted = Rect{bounds->x + config.sourceRect->x, bounds->y + config.sourceRect->y, config.sourceRect->width,
                  config.sourceRect->height};
  const int screen = DefaultScreen(d);
  const Rect rootArea{0, 0, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen))};
  IntRect area = pixelsOf(wanted.intersected(rootArea));
  if (area.width <= 0 || area.height <= 0) return CaptureFailure{noDisplay};
  const Rect areaRect{double(area.x), double(area.y), double(area.width), double(area.height)};

  const Atoms atoms(d);
  Visual* rootVisual = DefaultVisual(d, screen);
  const int rootDepth = DefaultDepth(d, screen);
  XErrorTrap trap(d);
  std::vector<Layer> layers = layersOf(d, areaRect, atoms);

  // Asked first, so that it can be drawn into each strip as that comes back.
  CursorImage cursor(config.showsCursor ? XFixesGetCursorImage(d) : nullptr);
  Picture picture;
  auto finish = [&](const PixelView& view) {
    if (cursor)
      drawCursor(*cursor, const_cast<std::uint8_t*>(view.data), view.stride, view.width, 0, view.height,
                 areaRect.origin());
    reduce(view, picture.pixels.data(), static_cast<std::size_t>(picture.stride), picture.width, picture.height, true);
  };

  // Composed from scratch rather than read off the screen: what a window
  // left out covers is then what lies below it, and a compositor's own
  // drawing (which may still show the left-out window) plays no part. A
  // window that goes away meanwhile spoils the attempt, which is made again
  // from a fresh look at the windows.
  //
  // When the server draws into our shared memory, it draws in strips with a
  // round trip asked after each, and the reduction takes each strip as its
  // answer arrives, so that drawing and reducing overlap.
  ::Picture target = worker.canvasOf(area.width, area.height);
  const bool shared = worker.canvasShared;
  xcb_connection_t* c = XGetXCBConnection(d);
  bool ok = false;
  for (int attempt = 0;; ++attempt) {
    XErrorTrap composing(d);
    // A quarter at a time: the server draws one while the reduction takes
    // the one before; more strips cost more round trips and wake-ups than
    // they win.
    const int strip = shared ? (area.height + 3) / 4 : area.height;
    std::vector<xcb_get_input_focus_cookie_t> drawn;
    {
      Composition composition(d, target, area, filter, layers, atoms, rootVisual);
      for (int top = 0; top < area.height; top += strip) {
        composition.draw(top, std::min(area.height, top + strip));
        // Any request with an answer: the server draws in order.
        if (shared) drawn.push_back(xcb_get_input_focus(c));
      }
    }
    XFlush(d);
    // The server composes while the picture's memory is made ready.
    if (picture.pixels.empty()) picture = blankPicture(config.width, config.height);
    if (!shared) {
      if (composing.sync() != 0 && attempt < 2) {
        layers = layersOf(d, areaRect, atoms);
        continue;
      }
      ok = worker.read(worker.canvas, rootDepth, rootVisual, {0, 0, area.width, area.height}, finish);
      break;
    }
    const PixelView view{reinterpret_cast<const std::uint8_t*>(worker.canvasPixels.info.shmaddr), area.width,
                         area.height, static_cast<std::size_t>(area.width) * 4};
    RowGate gate;
    bool complete = true;
    int errors = 0;
    reduce(view, picture.pixels.data(), static_cast<std::size_t>(picture.stride), picture.width, picture.height, true,
           &gate, [&] {
             for (std::size_t k = 0; k < drawn.size(); ++k) {
               int top = static_cast<int>(k) * strip, bottom = std::min(area.height, top + strip);
               xcb_generic_error_t* error = nullptr;
               void* answer = xcb_get_input_focus_reply(c, drawn[k], &error);
               complete = complete && answer && !error;
               std::free(answer);
               std::free(error);
               if (complete && cursor)
                 drawCursor(*cursor, const_cast<std::uint8_t*>(view.data), view.stride, view.width, top, bottom,
                            areaRect.origin());
               // After a failure the rest is reduced only to be thrown away.
               gate.open(complete ? bottom : area.height);
             }
             // The errors of the drawing, if any, while the last strips are
             // reduced.
             errors = composing.sync();
           });
    if (errors != 0 && attempt < 2) {
      layers = layersOf(d, areaRect, atoms);
      continue;
    }
    ok = complete;
    break;
  }
  if (!ok) return CaptureFailure{composeFailed};
  return picture;
}

CaptureResult<Picture> X11ScreenCapture::captureWindow(Worker& worker, X11WindowServer& windows,
                                                       const ContentFilter& filter,
                                                       const CaptureConfiguration& config) {
  Display* d = worker.display;
  std::optional<Rect> bounds;
  for (const auto& w : windows.scan(true).windows)
    if (w.id == filter.windowID) bounds = w.bounds;
  if (!bounds) return CaptureFailure{noWindow};

  XErrorTrap trap(d);
  const Window client = filter.windowID;
  Window root = DefaultRootWindow(d), top = client;
  for (int depth = 0; depth < 8; ++depth) {
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, top, &rootReturn, &parent, &children, &count)) return CaptureFailure{noWindow};
    if (children) XFree(children);
    if (parent == root || parent == None) break;
    top = parent;
  }
  XWindowAttributes clientAttributes{}, topAttributes{};
  if (!XGetWindowAttributes(d, client, &clientAttributes) || !XGetWindowAttributes(d, top, &topAttributes) ||
      clientAttributes.map_state != IsViewable)
    return CaptureFailure{noWindow};

  // The client's own pixmap when it has alpha and its frame has none, so its
  // round corners stay clear; the top-level otherwise.
  bool clientAlpha = hasAlpha(d, clientAttributes.visual);
  bool useClient = client != top && clientAlpha && !hasAlpha(d, topAttributes.visual);
  const Window source = useClient ? client : top;
  const XWindowAttributes& a = useClient ? clientAttributes : topAttributes;
  bool redirectedHere = false;
  if (useClient) {
    XErrorTrap redirectTrap(d);
    XCompositeRedirectWindow(d, client, CompositeRedirectAutomatic);
    redirectedHere = redirectTrap.sync() == 0;
  }
  int sx = 0, sy = 0;
  Window child = None;
  XTranslateCoordinates(d, source, root, 0, 0, &sx, &sy, &child);
  // Pixmap coordinates start at the border's outer corner.
  IntRect wanted = pixelsOf(*bounds);
  int ox = sx - a.border_width, oy = sy - a.border_width;
  IntRect inside{std::max(wanted.x, ox), std::max(wanted.y, oy), 0, 0};
  inside.width = std::min(wanted.x + wanted.width, ox + a.width + 2 * a.border_width) - inside.x;
  inside.height = std::min(wanted.y + wanted.height, oy + a.height + 2 * a.border_width) - inside.y;

  Picture full = blankPicture(std::max(1, wanted.width), std::max(1, wanted.height));
  bool ok = false;
  if (inside.width > 0 && inside.height > 0) {
    Pixmap content = XCompositeNameWindowPixmap(d, source);
    ok = worker.read(content, a.depth, a.visual, {inside.x - ox, inside.y - oy, inside.width, inside.height},
                     [&](const PixelView& view) {
                       int left = inside.x - wanted.x, upper = inside.y - wanted.y;
                       bool alpha = hasAlpha(d, a.visual);
                       for (int y = 0; y < view.height; ++y) {
                         std::uint8_t* dst = full.pixels.data() + static_cast<std::size_t>(upper + y) * full.stride +
                                             4 * static_cast<std::size_t>(left);
                         std::memcpy(dst, view.row(y), static_cast<std::size_t>(view.width) * 4);
                         if (!alpha)
                           for (int x = 0; x < view.width; ++x) dst[4 * x + 3] = 0xFF;
                       }
                     });
    XFreePixmap(d, content);
  }
  if (redirectedHere) XCompositeUnredirectWindow(d, client, CompositeRedirectAutomatic);
  trap.sync();
  if (!ok) return CaptureFailure{noWindow};
  if (config.showsCursor)
    if (CursorImage cursor(XFixesGetCursorImage(d)); cursor)
      drawCursor(*cursor, full.pixels.data(), static_cast<std::size_t>(full.stride), full.width, 0, full.height,
                 Point{double(wanted.x), double(wanted.y)});
  return scaled(full, config.width, config.height);
}

Picture X11ScreenCapture::scaled(const Picture& source, int width, int height) {
  Picture out = blankPicture(std::max(0, width), std::max(0, height));
  if (width <= 0 || height <= 0 || source.width <= 0 || source.height <= 0) return out;
  reduce({source.pixels.data(), source.width, source.height, static_cast<std::size_t>(source.stride)},
         out.pixels.data(), static_cast<std::size_t>(out.stride), width, height);
  return out;
}

double X11ScreenCapture::pointPixelScale(const ContentFilter&) { return 1.0; }

Rect X11ScreenCapture::displayBounds(std::uint32_t displayID) {
  Display* d = context_.threadDisplay();
  if (!d) return {};
  for (const auto& m : monitorsOf(d))
    if (m.id == displayID) return m.bounds;
  return {};
}

std::uint32_t X11ScreenCapture::mainDisplayID() {
  Display* d = context_.threadDisplay();
  if (!d) return rootDisplayID;
  auto monitors = monitorsOf(d);
  for (const auto& m : monitors)
    if (m.primary) return m.id;
  return monitors.front().id;
}

bool X11ScreenCapture::preflightAccess() {
  Display* display = context_.threadDisplay();
  if (!display) return false;
  // The extension and the right to read the root window are the server's
  // and do not change while a connection lives (a server that goes away
  // takes the process with it), so each thread's connection asks once.
  thread_local std::vector<std::pair<Display*, bool>> answered;
  for (const auto& [asked, answer] : answered)
    if (asked == display) return answer;
  bool readable = [display] {
    int eventBase = 0, errorBase = 0;
    if (!XCompositeQueryExtension(display, &eventBase, &errorBase)) return false;
    int major = 0, minor = 2;
    if (!XCompositeQueryVersion(display, &major, &minor)) return false;
    XErrorTrap trap(display);
    XImage* pixel = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    bool ok = pixel != nullptr && trap.sync() == 0;
    if (pixel) XDestroyImage(pixel);
    return ok;
  }();
  answered.emplace_back(display, readable);
  return readable;
}

}  // namespace vellora::x11
