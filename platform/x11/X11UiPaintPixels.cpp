#include "platform/x11/X11UiPaintPixels.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellora::x11::pixels {

namespace {

// Pixman's 8-bit arithmetic on the four channels of a word at once: two
// channels in each half, rounded products, saturated sums.
constexpr std::uint32_t rbMask = 0xff00ff, rbHalf = 0x800080, rbPlusOne = 0x10000100;

inline std::uint32_t timesRb(std::uint32_t x, std::uint32_t a) {
  std::uint32_t t = (x & rbMask) * a + rbHalf;
  return ((t + ((t >> 8) & rbMask)) >> 8) & rbMask;
}

inline std::uint32_t plusRb(std::uint32_t x, std::uint32_t y) {
  std::uint32_t t = x + y;
  t |= rbPlusOne - ((t >> 8) & rbMask);
  return t & rbMask;
}

// p times a / 255, plus q, per channel.
inline std::uint32_t timesPlus(std::uint32_t p, std::uint32_t a, std::uint32_t q) {
  return plusRb(timesRb(p, a), q & rbMask) | plusRb(timesRb(p >> 8, a), (q >> 8) & rbMask) << 8;
}

// Premultiplied source over destination.
inline std::uint32_t over(std::uint32_t s, std::uint32_t d) { return timesPlus(d, 255 - (s >> 24), s); }

}  // namespace

void magnify(const Image& from, int factor, int x0, int y0, const Image& to, const PixelBox& box, Blend blend) {
  if (box.empty() || from.width <= 0 || from.height <= 0 || factor < 1) return;
  // Pixman's sample of target pixel X lies at (X - x0 + 0.5) / factor - 0.5
  // source pixels, weighted in 128ths; with a power of two those are exact.
  // In 16.16 fixed point: (X - x0) * unit + half - 32768, unit = 65536 / factor.
  const std::int64_t unit = 65536 / factor, half = unit / 2;
  auto place = [&](int d, int last, int& lo, int& hi, std::uint32_t& w) {
    std::int64_t v = std::int64_t(d) * unit + half - 32768;
    std::int64_t whole = v >> 16;  // floor
    w = std::uint32_t((v >> 9) & 127);
    lo = int(std::clamp<std::int64_t>(whole, 0, last));
    hi = int(std::clamp<std::int64_t>(whole + 1, 0, last));
  };
  const int width = box.x1 - box.x0;
  int c0 = 0, c1 = 0, unused = 0;
  std::uint32_t w = 0;
  place(box.x0 - x0, from.width - 1, c0, unused, w);
  place(box.x1 - 1 - x0, from.width - 1, unused, c1, w);
  // A source row blended vertically: four 16-bit channels a pixel.
  std::vector<std::uint16_t> rows(std::size_t(c1 - c0 + 2) * 4);
  std::uint16_t* vertical = rows.data() - std::ptrdiff_t(c0) * 4;
#if defined(__SSE2__)
  // The weights of the left and right source pixel of each target pixel of
  // a run, as the pairs the multiply-add takes.
  __m128i weights[64];
  for (int j = 0; j < factor && j < 64; ++j) {
    int wx = (2 * j + 1) * 64 / factor;
    weights[j] = _mm_set1_epi32((wx << 16) | (128 - wx));
  }
#endif
  for (int y = box.y0; y < box.y1; ++y) {
    int top = 0, bottom = 0;
    std::uint32_t wy = 0;
    place(y - y0, from.height - 1, top, bottom, wy);
    const std::uint32_t* t = from.row(top);
    const std::uint32_t* b = from.row(bottom);
    int c = c0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), up = _mm_set1_epi16(short(128 - wy)), down = _mm_set1_epi16(short(wy));
    for (; c + 1 <= c1; c += 2) {
      __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + c)), zero);
      __m128i q = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + c)), zero);
      __m128i v = _mm_add_epi16(_mm_mullo_epi16(p, up), _mm_mullo_epi16(q, down));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(vertical + std::ptrdiff_t(c) * 4), v);
    }
#endif
    for (; c <= c1; ++c)
      for (int k = 0; k < 4; ++k) {
        std::uint32_t p = (t[c] >> (8 * k)) & 0xff, q = (b[c] >> (8 * k)) & 0xff;
        vertical[std::ptrdiff_t(c) * 4 + k] = std::uint16_t(p * (128 - wy) + q * wy);
      }
    std::uint32_t* out = to.row(y) + box.x0;
    auto one = [&](int i) {
      int l = 0, r = 0;
      std::uint32_t wx = 0;
      place(box.x0 + i - x0, from.width - 1, l, r, wx);
      std::uint32_t p = 0;
      for (int k = 0; k < 4; ++k) {
        std::uint32_t a = vertical[std::ptrdiff_t(l) * 4 + k], c = vertical[std::ptrdiff_t(r) * 4 + k];
        p |= ((a * (128 - wx) + c * wx) >> 14) << (8 * k);
      }
      out[i] = blend == Blend::replace ? p : over(p, out[i]);
    };
    int i = 0;
#if defined(__SSE2__)
    // Runs of target pixels between the same two source pixels, four at a
    // time: each channel's two samples weighted and summed in one step. A
    // run starts where X - x0 - factor / 2 is a multiple of factor.
    if (blend == Blend::replace && factor % 4 == 0) {
      int first = box.x0 - x0 - factor / 2;  // at i = 0
      int lead = first >= 0 ? (factor - first % factor) % factor : -first;
      for (; i < lead && i < width; ++i) one(i);
      for (int c = (box.x0 + i - x0 - factor / 2) / factor; i + factor <= width && c + 1 < from.width;
           i += factor, ++c) {
        const std::uint16_t* l = vertical + std::ptrdiff_t(c) * 4;
        __m128i pair = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(l + 4)));
        for (int j = 0; j < factor; j += 4) {
          const __m128i* wj = weights + j;
          __m128i a = _mm_srli_epi32(_mm_madd_epi16(pair, wj[0]), 14);
          __m128i b = _mm_srli_epi32(_mm_madd_epi16(pair, wj[1]), 14);
          __m128i d = _mm_srli_epi32(_mm_madd_epi16(pair, wj[2]), 14);
          __m128i e = _mm_srli_epi32(_mm_madd_epi16(pair, wj[3]), 14);
          __m128i four = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(d, e));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + j), four);
        }
      }
    }
#endif
    for (; i < width; ++i) one(i);
  }
}

}  // namespace vellora::x11::pixels
