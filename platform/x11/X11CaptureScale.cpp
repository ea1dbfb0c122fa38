#include "platform/x11/X11CaptureScale.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "threads/BandPool.h"

namespace vellora::x11::capture {

namespace {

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
  // Outputs after which the weights repeat, a multiple of four; 0 when they
  // do not. A ratio of whole numbers repeats them (1920 to 1568 every 49
  // outputs, so every 196): the kernel then reads one period's weights,
  // which stay in the nearest cache, where a whole row's would not.
  int period = 0;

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
    period = periodOf(sourceWidth, width);
  }

  // The period the ratio gives, when the weights built do repeat with it
  // (they are rounded from floating point, so this is checked, not assumed).
  int periodOf(int sourceWidth, int width) const {
    const int common = std::gcd(sourceWidth, width);
    if (common <= 0) return 0;
    const long outputs = std::lcm(static_cast<long>(width / common), 4L);
    if (outputs >= width) return 0;
    const auto p = static_cast<int>(outputs);
    const std::size_t span = static_cast<std::size_t>(p / 2) * groups * 16;
    const std::size_t whole = static_cast<std::size_t>(width / 2) * groups * 16;
    for (std::size_t i = span; i < whole; ++i)
      if (weight[i] != weight[i - span]) return 0;
    return p;
  }

  // Taps (0, 2) of group g of output pixel o; taps (1, 3) lie 8 further on.
  std::uint32_t* weightsOf(int o, int g) {
    return &weight[(static_cast<std::size_t>(o / 2) * groups + g) * 16 + (o % 2) * 4];
  }
  const std::uint32_t* weightsOf(int o, int g) const { return const_cast<Across*>(this)->weightsOf(o, g); }
};

// One source row reduced across into 16-bit values scaled by 256, two output
// pixels at a time so that each store fills a register. `Groups` is the
// number of four-pixel loads per output pixel when known at compile time
// (0: as the taps say). `copy` holds groups x 16 bytes.
template <int Groups>
void reduceAcross(const std::uint8_t* in, int sourceWidth, const Across& across, std::uint16_t* dst, int width,
                  std::uint8_t* copy, int o = 0) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(32);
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
    return _mm_srli_epi32(acc, 6);
  };
  // Values reach 65280, past the signed pack's range: shifted into it and
  // back.
  const __m128i shift32 = _mm_set1_epi32(32768), shift16 = _mm_set1_epi16(static_cast<short>(0x8000));
  auto pack = [&](__m128i a, __m128i b) {
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, shift32), _mm_sub_epi32(b, shift32)), shift16);
  };
  auto at = [&](int o) { return in + static_cast<std::size_t>(across.first[o]) * 4; };
  const int fast = std::min(across.copiedFrom, width);
  for (; o + 2 <= fast; o += 2)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * o), pack(pixel(o, at(o)), pixel(o + 1, at(o + 1))));
  for (; o < width; ++o) {
    const std::uint8_t* p = at(o);
    if (o >= across.copiedFrom) {
      // Past the row's end the weights are zero; the copy's zeros stand in.
      std::size_t size = static_cast<std::size_t>(groups) * 16;
      std::memset(copy, 0, size);
      std::memcpy(copy, p, std::min(size, static_cast<std::size_t>(sourceWidth - across.first[o]) * 4));
      p = copy;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * o), pack(pixel(o, p), zero));
  }
}

// Rows of 16-bit values combined down into one output row of 8-bit values,
// sixteen values at a time: each row's share is the high half of its value
// times its 16-bit weight, and the shares' sum, rounded, is the output
// (weights sum to 65536, so it stays within 16 bits). `Taps` is the number
// of rows when known at compile time (0: `taps`). A weight of a whole 65536
// (a row taken alone) passes its row's values as they are.
template <int Taps>
void reduceDown(const std::uint16_t* const* rows, const std::uint32_t* weights, int taps, std::uint8_t* dst,
                std::size_t values, bool opaque) {
  taps = Taps ? Taps : taps;
  const __m128i round = _mm_set1_epi16(128);
  const __m128i alpha = opaque ? _mm_set1_epi32(static_cast<int>(0xFF000000u)) : _mm_setzero_si128();
  constexpr int mostTaps = 32;
  std::size_t i = 0;
  if (taps <= mostTaps) {
    __m128i weight[mostTaps];
    for (int k = 0; k < taps; ++k) weight[k] = _mm_set1_epi16(static_cast<short>(weights[k]));
    const bool whole = taps == 1 && weights[0] > 0xFFFF;
    auto eight = [&](std::size_t at) {
      __m128i sum = round;
      for (int k = 0; k < taps; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + at));
        sum = _mm_add_epi16(sum, whole ? v : _mm_mulhi_epu16(v, weight[k]));
      }
      return _mm_srli_epi16(sum, 8);
    };
    for (; i + 16 <= values; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_or_si128(_mm_packus_epi16(eight(i), eight(i + 8)), alpha));
    for (; i + 8 <= values; i += 8) {
      __m128i words = eight(i);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_or_si128(_mm_packus_epi16(words, words), alpha));
    }
  }
  for (; i < values; ++i) {
    std::uint32_t sum = 128;
    for (int k = 0; k < taps; ++k) sum += weights[k] * rows[k][i] >> 16;
    dst[i] = opaque && i % 4 == 3 ? 0xFF : static_cast<std::uint8_t>(sum >> 8);
  }
}

// The same two passes with 32-byte registers, for processors that have
// them: the across pass takes two output pixels per register (one in each
// half), the down pass sixteen values. Same arithmetic, same result.
__attribute__((target("avx2"))) inline __m256i acrossPair(const std::uint8_t* p0, const std::uint8_t* p1,
                                                          const Across& across, int o, int groups) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = _mm256_set1_epi32(32);
  for (int g = 0; g < groups; ++g) {
    const auto* w = reinterpret_cast<const __m256i*>(across.weightsOf(o, g));
    __m256i four =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 16 * g))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 16 * g)), 1);
    __m256i lo = _mm256_unpacklo_epi8(four, zero), hi = _mm256_unpackhi_epi8(four, zero);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpacklo_epi16(lo, hi), _mm256_loadu_si256(w)));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpackhi_epi16(lo, hi), _mm256_loadu_si256(w + 1)));
  }
  return _mm256_srli_epi32(acc, 6);
}

// acrossPair for one load of four source pixels per output pixel: a byte
// shuffle widens and pairs them in one step, taps (0, 2) and (1, 3) of each
// channel side by side, where the unpacking takes two steps each.
__attribute__((target("avx2"))) inline __m256i acrossPairOfFour(const std::uint8_t* p0, const std::uint8_t* p1,
                                                                __m256i even, __m256i odd) {
  const __m256i pairEven = _mm256_setr_epi8(0, -1, 8, -1, 1, -1, 9, -1, 2, -1, 10, -1, 3, -1, 11, -1,  //
                                            0, -1, 8, -1, 1, -1, 9, -1, 2, -1, 10, -1, 3, -1, 11, -1);
  const __m256i pairOdd = _mm256_setr_epi8(4, -1, 12, -1, 5, -1, 13, -1, 6, -1, 14, -1, 7, -1, 15, -1,  //
                                           4, -1, 12, -1, 5, -1, 13, -1, 6, -1, 14, -1, 7, -1, 15, -1);
  __m256i four = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1);
  __m256i acc = _mm256_add_epi32(_mm256_set1_epi32(32), _mm256_madd_epi16(_mm256_shuffle_epi8(four, pairEven), even));
  acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(four, pairOdd), odd));
  return _mm256_srli_epi32(acc, 6);
}

// Several source rows reduced across at once, where the across pass takes
// four pixels per output in one load: each output's source offset and
// weights are loaded once for all the rows, and loads bound the pass.
template <int Rows>
__attribute__((target("avx2"))) void reduceAcrossWideRows(const std::uint8_t* const* in, int sourceWidth,
                                                          const Across& across, std::uint16_t* const* dst, int width,
                                                          std::uint8_t* copy) {
  const int fast = std::min(across.copiedFrom, width);
  const int* first = across.first.data();
  const auto* start = reinterpret_cast<const __m256i*>(across.weight.data());
  const auto* w = start;
  const int period = across.period;
  // Copies that the stores cannot touch, so that they stay in registers.
  const std::uint8_t* rowIn[Rows];
  std::uint16_t* rowOut[Rows];
  for (int r = 0; r < Rows; ++r) rowIn[r] = in[r], rowOut[r] = dst[r];
  int o = 0;
  for (; o + 4 <= fast; o += 4, w += 4) {
    if (period && w == start + period) w = start;
    const std::size_t f0 = std::size_t(first[o]) * 4, f1 = std::size_t(first[o + 1]) * 4;
    const std::size_t f2 = std::size_t(first[o + 2]) * 4, f3 = std::size_t(first[o + 3]) * 4;
    const __m256i w0 = _mm256_loadu_si256(w), w1 = _mm256_loadu_si256(w + 1);
    const __m256i w2 = _mm256_loadu_si256(w + 2), w3 = _mm256_loadu_si256(w + 3);
    for (int r = 0; r < Rows; ++r) {
      const __m256i a = acrossPairOfFour(rowIn[r] + f0, rowIn[r] + f1, w0, w1);
      const __m256i b = acrossPairOfFour(rowIn[r] + f2, rowIn[r] + f3, w2, w3);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rowOut[r] + 4 * o),
                          _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
    }
  }
  for (int r = 0; r < Rows; ++r) reduceAcross<1>(in[r], sourceWidth, across, dst[r], width, copy, o);
}

template <int Groups>
__attribute__((target("avx2"))) void reduceAcrossWide(const std::uint8_t* in, int sourceWidth, const Across& across,
                                                      std::uint16_t* dst, int width, std::uint8_t* copy, int o) {
  const int groups = Groups ? Groups : across.groups;
  const int fast = std::min(across.copiedFrom, width);
  if constexpr (Groups == 1) {
    const int* first = across.first.data();
    // Two output pixels' weights, 16 of them, follow each other in order.
    const auto* w = reinterpret_cast<const __m256i*>(across.weight.data()) + static_cast<std::size_t>(o);
    const auto* start = reinterpret_cast<const __m256i*>(across.weight.data());
    const int period = across.period;
    if (period) w = start + static_cast<std::size_t>(o % period);
    for (; o + 4 <= fast; o += 4, w += 4) {
      if (period && w == start + period) w = start;
      __m256i a = acrossPairOfFour(in + std::size_t(first[o]) * 4, in + std::size_t(first[o + 1]) * 4,
                                   _mm256_loadu_si256(w), _mm256_loadu_si256(w + 1));
      __m256i b = acrossPairOfFour(in + std::size_t(first[o + 2]) * 4, in + std::size_t(first[o + 3]) * 4,
                                   _mm256_loadu_si256(w + 2), _mm256_loadu_si256(w + 3));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * o),
                          _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
    }
  }
  for (; o + 4 <= fast; o += 4) {
    const std::uint8_t* p = in;
    const int* first = &across.first[static_cast<std::size_t>(o)];
    __m256i a = acrossPair(p + static_cast<std::size_t>(first[0]) * 4, p + static_cast<std::size_t>(first[1]) * 4,
                           across, o, groups);
    __m256i b = acrossPair(p + static_cast<std::size_t>(first[2]) * 4, p + static_cast<std::size_t>(first[3]) * 4,
                           across, o + 2, groups);
    // The pack interleaves the halves: o, o + 2 | o + 1, o + 3.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * o),
                        _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
  }
  reduceAcross<Groups>(in, sourceWidth, across, dst, width, copy, o);
}

// Sixteen values of the down pass, as reduceDown makes them.
__attribute__((target("avx2"))) inline __m256i downSixteen(const std::uint16_t* const* rows, const __m256i* weight,
                                                           int taps, bool whole, std::size_t at) {
  __m256i sum = _mm256_set1_epi16(128);
  for (int k = 0; k < taps; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + at));
    sum = _mm256_add_epi16(sum, whole ? v : _mm256_mulhi_epu16(v, weight[k]));
  }
  return _mm256_srli_epi16(sum, 8);
}

template <int Taps>
__attribute__((target("avx2"))) void reduceDownWide(const std::uint16_t* const* rows, const std::uint32_t* weights,
                                                    int taps, std::uint8_t* dst, std::size_t values, bool opaque) {
  taps = Taps ? Taps : taps;
  constexpr int mostTaps = 32;
  if (taps > mostTaps) return reduceDown<0>(rows, weights, taps, dst, values, opaque);
  const __m256i alpha = opaque ? _mm256_set1_epi32(static_cast<int>(0xFF000000u)) : _mm256_setzero_si256();
  __m256i weight[mostTaps];
  for (int k = 0; k < taps; ++k) weight[k] = _mm256_set1_epi16(static_cast<short>(weights[k]));
  const bool whole = taps == 1 && weights[0] > 0xFFFF;
  std::size_t i = 0;
  for (; i + 32 <= values; i += 32) {
    // The pack interleaves the halves: 0-7, 16-23 | 8-15, 24-31.
    __m256i bytes = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(downSixteen(rows, weight, taps, whole, i), downSixteen(rows, weight, taps, whole, i + 16)),
        0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_or_si256(bytes, alpha));
  }
  std::size_t rest = i;
  const std::uint16_t* shifted[mostTaps];
  for (int k = 0; k < taps; ++k) shifted[k] = rows[k] + rest;
  reduceDown<Taps>(shifted, weights, taps, dst + rest, values - rest, opaque);
}

bool hasWideRegisters() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

// The weights of one reduction from a source size to an output size.
struct Tables {
  Taps across, down;
  Across laidOut;
  Tables(int sourceWidth, int sourceHeight, int width, int height)
      : across(sourceWidth, width), down(sourceHeight, height), laidOut(across, sourceWidth) {}
};

// The tables of the sizes reduced lately, kept: a display's pictures all
// have the same sizes, and building the tables anew for each took a tenth
// of a millisecond and some 100 kB of fresh memory.
std::shared_ptr<const Tables> tablesFor(int sourceWidth, int sourceHeight, int width, int height) {
  struct Kept {
    int sourceWidth, sourceHeight, width, height;
    std::shared_ptr<const Tables> tables;
  };
  // Never destroyed: a capture job in hand may still reduce while exit runs
  // the destructors of statics made after the capture service began.
  static auto& lock = *new std::mutex;
  static auto& kept = *new std::deque<Kept>;  // the latest first
  constexpr std::size_t mostKept = 4;
  {
    std::scoped_lock hold(lock);
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->sourceWidth == sourceWidth && it->sourceHeight == sourceHeight && it->width == width &&
          it->height == height) {
        Kept found = *it;
        kept.erase(it);
        kept.push_front(found);
        return found.tables;
      }
  }
  auto made = std::make_shared<const Tables>(sourceWidth, sourceHeight, width, height);
  std::scoped_lock hold(lock);
  kept.push_front({sourceWidth, sourceHeight, width, height, made});
  if (kept.size() > mostKept) kept.pop_back();
  return made;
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
        tables_(tablesFor(source.width, source.height, width, height)),
        down_(tables_->down),
        across_(tables_->laidOut) {}

  // Chunks of this many rows keep the threads evenly busy; each repeats
  // the across pass of a row or two its neighbour also reduces.
  static constexpr int chunkRows = 32;
  int chunks() const { return (height_ + chunkRows - 1) / chunkRows; }
  // The source rows [0, n) that chunk c reads.
  int sourceRowsFor(int chunk) const {
    int last = std::min(height_, (chunk + 1) * chunkRows) - 1;
    return std::min(source_.height, down_.first[last] + down_.size);
  }

  // A thread's own buffers, for any number of chunks of any reduction.
  struct Scratch {
    std::vector<std::uint16_t> ring;
    std::vector<std::uint8_t> copy;
    std::vector<const std::uint16_t*> rows;
    std::vector<std::uint32_t> weights;
  };
  // The buffers made large enough for this reduction's chunks.
  void fit(Scratch& s) const {
    auto atLeast = [](auto& v, std::size_t n) {
      if (v.size() < n) v.resize(n);
    };
    atLeast(s.ring, rowValues() * ringRows());
    atLeast(s.copy, static_cast<std::size_t>(across_.groups) * 16);
    atLeast(s.rows, static_cast<std::size_t>(down_.size));
    atLeast(s.weights, static_cast<std::size_t>(down_.size));
  }

  void run(int chunk, Scratch& s) const {
    const int from = chunk * chunkRows, to = std::min(height_, from + chunkRows);
    const std::size_t values = rowValues();
    int reducedUpTo = down_.first[from] - 1;
    // The last source row the chunk reads, which is in when it starts.
    const int lastRow = std::min(source_.height, down_.first[to - 1] + down_.size) - 1;
    const int ring = ringRows();
    const bool wide = hasWideRegisters();
    const bool batched = wide && across_.groups == 1;
    auto across = wide ? (across_.groups == 1 ? &reduceAcrossWide<1> : &reduceAcrossWide<0>)
                       : (across_.groups == 1 ? &reduceAcross<1> : &reduceAcross<0>);
    auto slot = [&](int y) { return &s.ring[static_cast<std::size_t>(y % ring) * values]; };
    for (int o = from; o < to; ++o) {
      const std::uint16_t* w = &down_.weight[static_cast<std::size_t>(o) * down_.size];
      int taps = 0;
      for (int k = 0; k < down_.size; ++k) {
        if (w[k] == 0) continue;
        int y = down_.first[o] + k;
        while (reducedUpTo < y) {
          const int next = reducedUpTo + 1;
          // Rows after it are reduced on the way; the ring's extra rows
          // keep them from taking the place of one this output still reads.
          const int rows = !batched ? 1 : next + aheadRows <= lastRow ? aheadRows + 1 : next + 1 <= lastRow ? 2 : 1;
          if (rows > 1) {
            const std::uint8_t* in[aheadRows + 1];
            std::uint16_t* into[aheadRows + 1];
            for (int r = 0; r < rows; ++r) in[r] = source_.row(next + r), into[r] = slot(next + r);
            (rows == 2 ? &reduceAcrossWideRows<2> : &reduceAcrossWideRows<aheadRows + 1>)(in, source_.width, across_,
                                                                                          into, width_, s.copy.data());
            reducedUpTo += rows;
          } else {
            across(source_.row(next), source_.width, across_, slot(next), width_, s.copy.data(), 0);
            reducedUpTo += 1;
          }
        }
        s.rows[taps] = slot(y);
        // The down pass takes 16-bit weights.
        s.weights[taps++] = static_cast<std::uint32_t>(w[k]) << (16 - weightBits);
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
  // Rows the across pass may reduce past the one an output needs.
  static constexpr int aheadRows = 3;
  // The rows an output reads, and those reduced ahead.
  int ringRows() const { return down_.size + aheadRows; }

  PixelView source_;
  std::uint8_t* out_;
  std::size_t outStride_;
  int width_, height_;
  bool opaque_;
  std::shared_ptr<const Tables> tables_;
  const Taps& down_;
  const Across& across_;
};

}  // namespace

void reduce(const PixelView& source, std::uint8_t* out, std::size_t outStride, int width, int height, bool opaque,
            const std::function<void(const BandPool::Open&)>& arriving,
            const std::function<void(int first, int count)>& finished) {
  if (width == source.width && height == source.height) {
    if (arriving) arriving([](int) {});
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = out + y * outStride;
      std::memcpy(row, source.row(y), static_cast<std::size_t>(width) * 4);
      if (opaque)
        for (int x = 0; x < width; ++x) row[4 * x + 3] = 0xFF;
    }
    return;
  }
  const Reduction reduction(source, out, outStride, width, height, opaque);
  BandPool::Work work;
  work.bands = reduction.chunks();
  if (arriving)
    for (int c = 0; c < work.bands; ++c) work.needs.push_back(reduction.sourceRowsFor(c));
  // Each thread keeps its buffers for all the chunks it takes.
  work.band = [&](int c) {
    thread_local Reduction::Scratch scratch;
    reduction.fit(scratch);
    reduction.run(c, scratch);
    if (finished) {
      const int first = c * Reduction::chunkRows;
      finished(first, std::min(Reduction::chunkRows, height - first));
    }
  };
  BandPool::shared().run(work, arriving);
}

Picture blankPicture(int width, int height) {
  Picture p = unsetPicture(width, height);
  std::memset(p.pixels.data(), 0, p.pixels.size());
  return p;
}

Picture unsetPicture(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.stride = width * 4;
  p.pixels.resize(static_cast<std::size_t>(p.stride) * height);
  return p;
}

}  // namespace vellora::x11::capture
