#include "platform/x11/X11UiPaintPixels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// Every channel times a / 255.
inline std::uint32_t times(std::uint32_t p, std::uint32_t a) { return timesRb(p, a) | timesRb(p >> 8, a) << 8; }

// p times a / 255, plus q, per channel.
inline std::uint32_t timesPlus(std::uint32_t p, std::uint32_t a, std::uint32_t q) {
  return plusRb(timesRb(p, a), q & rbMask) | plusRb(timesRb(p >> 8, a), (q >> 8) & rbMask) << 8;
}

// Premultiplied source over destination.
inline std::uint32_t over(std::uint32_t s, std::uint32_t d) { return timesPlus(d, 255 - (s >> 24), s); }

}  // namespace

std::uint32_t premultiplied(double red, double green, double blue, double alpha) {
  auto byte = [](double v) { return std::uint32_t(std::uint16_t(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5)) >> 8; };
  alpha = std::clamp(alpha, 0.0, 1.0);
  return byte(alpha) << 24 | byte(red * alpha) << 16 | byte(green * alpha) << 8 | byte(blue * alpha);
}

std::uint8_t opacityByte(double alpha) {
  return std::uint8_t(std::uint16_t(std::clamp(alpha, 0.0, 1.0) * 65535.0 + 0.5) >> 8);
}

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

namespace {

// The target pixels of one row, from x0 to x1 (exclusive), whose centres
// lie inside a convex polygon; empty when none do.
void rowSpan(const std::vector<Point>& polygon, double y, int& x0, int& x1) {
  double lo = 1e300, hi = -1e300;
  for (std::size_t i = 0, n = polygon.size(); i < n; ++i) {
    const Point& a = polygon[i];
    const Point& b = polygon[(i + 1) % n];
    if ((a.y > y) == (b.y > y)) {
      if (a.y == y) lo = std::min(lo, a.x), hi = std::max(hi, a.x);
      continue;
    }
    double x = a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
    lo = std::min(lo, x), hi = std::max(hi, x);
  }
  if (lo > hi) {
    x0 = x1 = 0;
    return;
  }
  x0 = int(std::ceil(lo - 0.5));
  x1 = int(std::floor(hi - 0.5)) + 1;
}

#if defined(__SSE2__)
// Pixman's arithmetic on four pixels at once, 16 bits a channel.
inline __m128i timesLanes(__m128i x, __m128i a) {
  __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, a), _mm_set1_epi16(0x80));
  return _mm_mulhi_epu16(t, _mm_set1_epi16(0x0101));
}

// Each pixel's channels times its own alpha from `lo` (pixels 0, 1) and
// `hi` (pixels 2, 3), each lane an alpha of 0 to 255.
inline __m128i times4(__m128i p, __m128i lo, __m128i hi) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_packus_epi16(timesLanes(_mm_unpacklo_epi8(p, zero), lo), timesLanes(_mm_unpackhi_epi8(p, zero), hi));
}

// A pixel's alpha in each of its four 16-bit lanes.
inline __m128i alphaLanes(__m128i p16) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(p16, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
}

inline __m128i over4(__m128i s, __m128i d) {
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(0xff);
  __m128i lo = _mm_sub_epi16(full, alphaLanes(_mm_unpacklo_epi8(s, zero)));
  __m128i hi = _mm_sub_epi16(full, alphaLanes(_mm_unpackhi_epi8(s, zero)));
  return _mm_adds_epu8(s, times4(d, lo, hi));
}
#endif

}  // namespace

void compositeLayer(const Image& to, const PixelBox& box, std::uint32_t background, const std::vector<Sampled>& images,
                    const Alpha& mask, std::uint8_t alpha, std::vector<std::uint32_t>& scratch) {
  if (box.empty()) return;
  const int width = box.x1 - box.x0;
  scratch.assign(std::size_t(width), 0);
  // Image coordinates in 32.32 fixed point: the steps along a row add up
  // without drift over a row as wide as any screen.
  constexpr double one = 4294967296.0;
  // The part of the box each image can colour; along a wide box, each row's
  // part of it too.
  std::vector<PixelBox> parts;
  parts.reserve(images.size());
  for (const Sampled& s : images) parts.push_back(s.reach.empty() ? box : boxOfPolygonWithin(s.reach, box));
  for (int y = box.y0; y < box.y1; ++y) {
    std::fill(scratch.begin(), scratch.end(), background);
    for (std::size_t k = 0; k < images.size(); ++k) {
      const Sampled& s = images[k];
      const PixelBox& part = parts[k];
      if (y < part.y0 || y >= part.y1) continue;
      int from = part.x0, until = part.x1;
      if (until - from > 32 && !s.reach.empty()) {
        int a = 0, b = 0;
        rowSpan(s.reach, y + 0.5, a, b);
        from = std::max(from, a), until = std::min(until, b);
      }
      if (from >= until) continue;
      const double* m = s.toImage;
      double cx = from + 0.5, cy = y + 0.5;
      // Pixman takes the pixel whose square holds the sample, a sample on
      // an edge going to the lower one.
      auto u = std::int64_t(std::floor((m[0] * cx + m[2] * cy + m[4]) * one)) - (std::int64_t(1) << 16);
      auto v = std::int64_t(std::floor((m[1] * cx + m[3] * cy + m[5]) * one)) - (std::int64_t(1) << 16);
      auto du = std::int64_t(std::llround(m[0] * one)), dv = std::int64_t(std::llround(m[1] * one));
      const auto w = std::uint64_t(s.image.width), h = std::uint64_t(s.image.height);
      std::uint32_t* g = scratch.data() + (from - box.x0);
      auto sample = [&] {
        auto iu = std::uint64_t(u >> 32), iv = std::uint64_t(v >> 32);
        u += du, v += dv;
        return iu < w && iv < h ? s.image.row(int(iv))[iu] : 0u;
      };
      int x = from;
#if defined(__SSE2__)
      const __m128i opacity = _mm_set1_epi16(short(s.alpha));
      for (; x + 4 <= until; x += 4, g += 4) {
        std::uint32_t a = sample(), b = sample(), c = sample(), d = sample();
        if (!(a | b | c | d)) continue;
        // Put together in registers: four stores read back as one load
        // would wait for the stores.
        __m128i p = _mm_set_epi32(int(d), int(c), int(b), int(a));
        if (s.alpha != 255) p = times4(p, opacity, opacity);
        __m128i* at = reinterpret_cast<__m128i*>(g);
        _mm_storeu_si128(at, over4(p, _mm_loadu_si128(at)));
      }
#endif
      for (; x < until; ++x, ++g) {
        std::uint32_t p = sample();
        if (!p) continue;
        if (s.alpha != 255) p = times(p, s.alpha);
        *g = over(p, *g);
      }
    }
    const std::uint8_t* mr = mask.data + std::size_t(y - mask.y) * std::size_t(mask.stride) + (box.x0 - mask.x);
    std::uint32_t* out = to.row(y) + box.x0;
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), opacity = _mm_set1_epi16(short(alpha));
    for (; i + 4 <= width; i += 4) {
      std::uint32_t m4 = 0;
      std::memcpy(&m4, mr + i, 4);
      __m128i m = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(m4)), zero);
      m = _mm_unpacklo_epi16(m, m);
      __m128i p = times4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch.data() + i)),
                         _mm_unpacklo_epi32(m, m), _mm_unpackhi_epi32(m, m));
      if (alpha != 255) p = times4(p, opacity, opacity);
      __m128i* at = reinterpret_cast<__m128i*>(out + i);
      _mm_storeu_si128(at, over4(p, _mm_loadu_si128(at)));
    }
#endif
    for (; i < width; ++i) {
      std::uint32_t p = times(scratch[std::size_t(i)], mr[i]);
      if (alpha != 255) p = times(p, alpha);
      out[i] = over(p, out[i]);
    }
  }
}

}  // namespace vellora::x11::pixels
