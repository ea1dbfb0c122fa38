#include "capture/JpegPlanes.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vellora::jpeg {

namespace {

// The encoder's weights in 16-bit fixed point: (x * 65536 + 0.5) truncated.
constexpr int yR = 19595, yG = 38470, yB = 7471;
constexpr int cbR = -11059, cbG = -21709, crG = -27439, crB = -5329;
constexpr int half = 1 << 15;
// Chroma is made from the sums of four pixels' colours, so it is scaled by
// 4 x 65536; centred on 128 and rounded with a half less one, so that it
// never reaches 256.
constexpr int chromaShift = 18;
constexpr int chromaOffset = (128 << chromaShift) + (1 << (chromaShift - 1)) - 1;

int lumaOf(const std::uint8_t* p) { return (yR * p[2] + yG * p[1] + yB * p[0] + half) >> 16; }

// Columns [from, width) of a pair of rows (the same row twice at an odd
// bottom edge), one pixel at a time; `from` is even. A lone last column
// stands in for the missing one beside it, also in the luma rows, which are
// of even width.
void convertTail(const std::uint8_t* upper, const std::uint8_t* lower, int from, int width, std::uint8_t* lumaUpper,
                 std::uint8_t* lumaLower, std::uint8_t* blue, std::uint8_t* red) {
  for (int x = from; x < width; x += 2) {
    const int right = std::min(x + 1, width - 1);
    const std::uint8_t* p[4] = {upper + 4 * x, upper + 4 * right, lower + 4 * x, lower + 4 * right};
    lumaUpper[x] = static_cast<std::uint8_t>(lumaOf(p[0]));
    lumaUpper[x + 1] = static_cast<std::uint8_t>(lumaOf(p[1]));
    lumaLower[x] = static_cast<std::uint8_t>(lumaOf(p[2]));
    lumaLower[x + 1] = static_cast<std::uint8_t>(lumaOf(p[3]));
    int b = 0, g = 0, r = 0;
    for (const std::uint8_t* q : p) b += q[0], g += q[1], r += q[2];
    blue[x / 2] = static_cast<std::uint8_t>((cbR * r + cbG * g + (b << 15) + chromaOffset) >> chromaShift);
    red[x / 2] = static_cast<std::uint8_t>(((r << 15) + crG * g + crB * b + chromaOffset) >> chromaShift);
  }
}

struct Wide {
  __m256i blueGreen, redGreen;  // byte shuffles to 16-bit pairs (B, G) and (R, G)
  __m256i lumaBG, lumaRG, blueRG, redBG;
  __m256i low, half, offset;
};

// Two 16-bit weights in one 32-bit lane, as the multiply-add pairs them.
constexpr int pairs(int a, int b) {
  return static_cast<int>((static_cast<std::uint32_t>(a) & 0xFFFF) | static_cast<std::uint32_t>(b) << 16);
}

__attribute__((target("avx2"))) inline Wide wideConstants() {
  Wide k{};
  k.blueGreen = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,  //
                                 0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  k.redGreen = _mm256_setr_epi8(2, -1, 1, -1, 6, -1, 5, -1, 10, -1, 9, -1, 14, -1, 13, -1,  //
                                2, -1, 1, -1, 6, -1, 5, -1, 10, -1, 9, -1, 14, -1, 13, -1);
  // Green's luma weight is over 16 bits signed: half of it in each pair.
  k.lumaBG = _mm256_set1_epi32(pairs(yB, yG / 2));
  k.lumaRG = _mm256_set1_epi32(pairs(yR, yG / 2));
  k.blueRG = _mm256_set1_epi32(pairs(cbR, cbG));
  k.redBG = _mm256_set1_epi32(pairs(crB, crG));
  k.low = _mm256_set1_epi32(0xFFFF);
  k.half = _mm256_set1_epi32(half);
  k.offset = _mm256_set1_epi32(chromaOffset);
  return k;
}

// Eight pixels: their luma, and their colours as 16-bit pairs (B, G) and
// (R, G) in 32-bit lanes.
struct Eight {
  __m256i luma, blueGreen, redGreen;
};

__attribute__((target("avx2"))) inline Eight eight(const std::uint8_t* p, const Wide& k) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  Eight e;
  e.blueGreen = _mm256_shuffle_epi8(v, k.blueGreen);
  e.redGreen = _mm256_shuffle_epi8(v, k.redGreen);
  e.luma = _mm256_srli_epi32(
      _mm256_add_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(e.blueGreen, k.lumaBG), _mm256_madd_epi16(e.redGreen, k.lumaRG)), k.half),
      16);
  return e;
}

// Sixteen luma values of a row, in order.
__attribute__((target("avx2"))) inline __m256i lumaWords(const Eight& a, const Eight& b) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(a.luma, b.luma), 0xD8);
}

// The colour pairs of sixteen pixels of two rows summed over each two by
// two block: eight blocks, in the order the additions leave them (0, 1,
// 4, 5 | 2, 3, 6, 7). Each sum stays below 1021, within its 16 bits.
__attribute__((target("avx2"))) inline __m256i blockSums(__m256i upperA, __m256i upperB, __m256i lowerA,
                                                         __m256i lowerB) {
  return _mm256_hadd_epi32(_mm256_add_epi32(upperA, lowerA), _mm256_add_epi32(upperB, lowerB));
}

__attribute__((target("avx2"))) void convertWide(const Picture& picture, int first, int rows, Planes& out) {
  const Wide k = wideConstants();
  const int width = picture.width;
  const int fast = width / 16 * 16;
  const __m256i gather = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int y = 0; y < rows; y += 2) {
    const std::uint8_t* upper = picture.pixel(0, first + y);
    const std::uint8_t* lower = y + 1 < rows ? picture.pixel(0, first + y + 1) : upper;
    std::uint8_t* lumaUpper = out.luma.data() + static_cast<std::size_t>(y) * out.lumaStride;
    std::uint8_t* lumaLower = lumaUpper + out.lumaStride;
    std::uint8_t* blue = out.blue.data() + static_cast<std::size_t>(y / 2) * out.chromaStride;
    std::uint8_t* red = out.red.data() + static_cast<std::size_t>(y / 2) * out.chromaStride;
    for (int x = 0; x < fast; x += 16) {
      const Eight ua = eight(upper + 4 * x, k), ub = eight(upper + 4 * x + 32, k);
      const Eight la = eight(lower + 4 * x, k), lb = eight(lower + 4 * x + 32, k);
      // Both rows' luma in one pack: upper 0-7, lower 0-7 | upper 8-15, lower 8-15.
      const __m256i luma = _mm256_permute4x64_epi64(_mm256_packus_epi16(lumaWords(ua, ub), lumaWords(la, lb)), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaUpper + x), _mm256_castsi256_si128(luma));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lumaLower + x), _mm256_extracti128_si256(luma, 1));
      const __m256i bg = blockSums(ua.blueGreen, ub.blueGreen, la.blueGreen, lb.blueGreen);
      const __m256i rg = blockSums(ua.redGreen, ub.redGreen, la.redGreen, lb.redGreen);
      const __m256i cb = _mm256_srli_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(rg, k.blueRG),
                           _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(bg, k.low), 15), k.offset)),
          chromaShift);
      const __m256i cr = _mm256_srli_epi32(
          _mm256_add_epi32(_mm256_madd_epi16(bg, k.redBG),
                           _mm256_add_epi32(_mm256_slli_epi32(_mm256_and_si256(rg, k.low), 15), k.offset)),
          chromaShift);
      // Words cb 0, 1, 4, 5, cr 0, 1, 4, 5 | cb 2, 3, 6, 7, cr 2, 3, 6, 7,
      // gathered in pairs to cb 0-7 | cr 0-7, then narrowed to bytes.
      const __m256i words = _mm256_permutevar8x32_epi32(_mm256_packs_epi32(cb, cr), gather);
      const __m256i bytes = _mm256_packus_epi16(words, words);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(blue + x / 2), _mm256_castsi256_si128(bytes));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(red + x / 2), _mm256_extracti128_si256(bytes, 1));
    }
    convertTail(upper, lower, fast, width, lumaUpper, lumaLower, blue, red);
  }
}

bool hasWideRegisters() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

}  // namespace

bool convertsHere() { return hasWideRegisters(); }

void convert(const Picture& picture, int first, int rows, Planes& out) {
  out.width = picture.width;
  out.rows = rows;
  // Rounded up to whole registers; the encoder is told the strides.
  out.lumaStride = (out.chromaWidth() * 2 + 31) / 32 * 32;
  out.chromaStride = (out.chromaWidth() + 31) / 32 * 32;
  auto fit = [](std::vector<std::uint8_t>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
  };
  fit(out.luma, static_cast<std::size_t>(out.lumaStride) * out.chromaRows() * 2);
  fit(out.blue, static_cast<std::size_t>(out.chromaStride) * out.chromaRows());
  fit(out.red, static_cast<std::size_t>(out.chromaStride) * out.chromaRows());
  if (hasWideRegisters()) return convertWide(picture, first, rows, out);
  for (int y = 0; y < rows; y += 2) {
    const std::uint8_t* upper = picture.pixel(0, first + y);
    std::uint8_t* luma = out.luma.data() + static_cast<std::size_t>(y) * out.lumaStride;
    convertTail(upper, y + 1 < rows ? picture.pixel(0, first + y + 1) : upper, 0, picture.width, luma,
                luma + out.lumaStride, out.blue.data() + static_cast<std::size_t>(y / 2) * out.chromaStride,
                out.red.data() + static_cast<std::size_t>(y / 2) * out.chromaStride);
  }
}

}  // namespace vellora::jpeg
