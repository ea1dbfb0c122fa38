// JPEG within the byte budget, the quality ladder, base64, and the corner
// measurement's pixel arithmetic on hand-made buffers.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <random>

#include "capture/Base64.h"
#include "capture/Capture.h"
#include "capture/Jpeg.h"
#include "capture/JpegPlanes.h"
#include "platform/sim/SimScreenCapture.h"
#include "wire/HelperError.h"

namespace vellora {
namespace {

// A picture of that size and stride, each pixel set by paint(bytes, x, y).
template <typename Paint>
Picture painted(int width, int height, int stride, Paint paint) {
  Picture p;
  p.width = width, p.height = height, p.stride = stride;
  p.pixels.resize(static_cast<std::size_t>(stride) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) paint(p.pixels.data() + static_cast<std::size_t>(y) * stride + 4 * x, x, y);
  return p;
}

Picture filled(int width, int height, std::uint8_t alpha = 255) {
  Picture p;
  p.width = width;
  p.height = height;
  p.stride = width * 4;
  p.pixels.assign(static_cast<std::size_t>(p.stride) * height, 0);
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) p.pixels[i + 3] = alpha;
  return p;
}

void setAlpha(Picture& p, int x, int y, std::uint8_t a) {
  p.pixels[static_cast<std::size_t>(y) * p.stride + 4 * x + 3] = a;
}

TEST(EncodeTest, TakesTheFirstFactorThatFitsTheExactLimit) {
  static const struct {
    const char* what;
    std::vector<std::optional<std::size_t>> sizes;  // per factor of the ladder
    std::vector<double> tried;
    std::size_t returned;
  } cases[] = {
      {"exactly 1,000,000 bytes is accepted", {1'000'000, 10, 10, 10}, {0.7}, 1'000'000},
      {"one more moves on", {1'000'001, 999'999, 10, 10}, {0.7, 0.5}, 999'999},
      {"no bytes is like too many", {std::nullopt, std::nullopt, 5, 10}, {0.7, 0.5, 0.35}, 5},
      {"the last factor still counts", {2'000'000, 2'000'000, 2'000'000, 1'000'000}, {0.7, 0.5, 0.35, 0.2}, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> tried;
    auto encoder = [&](const Picture&, double factor) -> std::optional<std::vector<std::uint8_t>> {
      auto size = c.sizes[tried.size()];
      tried.push_back(factor);
      if (!size) return std::nullopt;
      return std::vector<std::uint8_t>(*size, 0xAB);
    };
    EXPECT_EQ(Capture::encode(filled(2, 2), encoder).size(), c.returned);
    EXPECT_EQ(tried, c.tried);
  }
}

TEST(EncodeTest, FailsWithTheSizeMessageWhenNoFactorFits) {
  std::vector<double> tried;
  auto tooBig = [&](const Picture&, double factor) -> std::optional<std::vector<std::uint8_t>> {
    tried.push_back(factor);
    return std::vector<std::uint8_t>(1'000'001);
  };
  try {
    Capture::encode(filled(2, 2), tooBig);
    ADD_FAILURE() << "did not fail";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "failed");
    EXPECT_EQ(e.message(), "screenshot is over 1 MB");
  }
  EXPECT_EQ(tried, (std::vector<double>{0.7, 0.5, 0.35, 0.2}));
}

TEST(EncodeTest, NoiseGoesDownTheLadderAndFailsWhenNothingFits) {
  auto noise = [](int side) {
    Picture p = filled(side, side);
    std::mt19937 random(7);
    for (auto& b : p.pixels) b = static_cast<std::uint8_t>(random());
    return p;
  };
  // The largest picture a screenshot can be, in noise, is over the limit at
  // 0.7 and fits further down.
  Picture largest = noise(1568);
  auto first = jpeg::encode(largest, 0.7);
  ASSERT_TRUE(first);
  EXPECT_GT(first->size(), Capture::sizeLimit);
  auto bytes = Capture::encode(largest);
  EXPECT_LE(bytes.size(), Capture::sizeLimit);
  EXPECT_TRUE(jpeg::decode(bytes));
  try {
    Capture::encode(noise(3000));
    ADD_FAILURE() << "did not fail";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code(), "failed");
    EXPECT_EQ(e.message(), "screenshot is over 1 MB");
  }
}

TEST(EncodeTest, LadderFactorsMapToTurboJpegQualities) {
  static const struct {
    double factor;
    int quality;
  } cases[] = {{0.7, 70}, {0.5, 50}, {0.35, 35}, {0.2, 20}, {1.0, 100}, {0.0, 1}, {1.5, 100}, {NAN, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factor);
    EXPECT_EQ(jpeg::quality(c.factor), c.quality);
  }
}

TEST(EncodeTest, EncodedPicturesDecodeToTheSameSizeAndColours) {
  // Four flat quadrants in BGRA; alpha plays no part in the JPEG.
  Picture p = filled(1568, 1018, 0);
  const std::uint32_t colours[4] = {0xFF2040, 0x20FF40, 0x4020FF, 0xF0F0F0};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      std::uint32_t c = colours[(y >= p.height / 2) * 2 + (x >= p.width / 2)];
      std::uint8_t* px = p.pixels.data() + static_cast<std::size_t>(y) * p.stride + 4 * x;
      px[0] = c & 0xFF, px[1] = c >> 8 & 0xFF, px[2] = c >> 16 & 0xFF;
    }
  for (double factor : Capture::qualityLadder) {
    SCOPED_TRACE(factor);
    auto bytes = jpeg::encode(p, factor);
    ASSERT_TRUE(bytes);
    auto back = jpeg::decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 1568);
    EXPECT_EQ(back->height, 1018);
    for (auto [x, y] : {std::pair{100, 100}, {1400, 100}, {100, 900}, {1400, 900}}) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(back->pixel(x, y)[c], p.pixel(x, y)[c], 10) << x << "," << y;
    }
  }
  EXPECT_EQ(Capture::encode(p), jpeg::encode(p, 0.7));
}

TEST(EncodeTest, BandedEncodingDecodesToExactlyTheWholeEncoding) {
  // Heights around the band and MCU boundaries, widths with partial MCUs, a
  // stride with padding: any misplaced band or restart shows as a pixel
  // difference against the picture encoded in one piece.
  static const struct {
    int width, height, stride;
  } cases[] = {{1568, 882, 1568 * 4},
               {1001, 777, 1001 * 4 + 12},
               {640, 256, 640 * 4},
               {1568, 1568, 1568 * 4},
               {300, 2049, 300 * 4}};
  std::mt19937 random(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Gradients with noise, so every block carries DC and AC data.
    Picture p = painted(c.width, c.height, c.stride, [&](std::uint8_t* px, int x, int y) {
      px[0] = static_cast<std::uint8_t>(x + random() % 32), px[1] = static_cast<std::uint8_t>(y + random() % 32);
      px[2] = static_cast<std::uint8_t>((x ^ y) + random() % 32), px[3] = 255;
    });
    for (double factor : {0.7, 0.2}) {
      auto banded = jpeg::encode(p, factor), whole = jpeg::encodeWhole(p, factor);
      ASSERT_TRUE(banded && whole);
      // Every case is tall enough to be split, so the joined form is on test.
      const std::uint8_t restartInterval[] = {0xFF, 0xDD};
      EXPECT_NE(std::search(banded->begin(), banded->end(), std::begin(restartInterval), std::end(restartInterval)),
                banded->end());
      auto a = jpeg::decode(*banded), b = jpeg::decode(*whole);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->width, c.width);
      ASSERT_EQ(a->height, c.height);
      EXPECT_TRUE(a->pixels == b->pixels) << "factor " << factor;
    }
  }
}

Picture noisy(int width, int height, unsigned seed) {
  Picture p = filled(width, height);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < p.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c) p.pixels[i + c] = static_cast<std::uint8_t>(random());
  return p;
}

// Rows told in pieces of any size, out of order and from several threads at
// once give exactly encode()'s bytes; a row left untold, rows told before a
// new begin, or another picture give nothing, and the caller encodes anew.
TEST(EncodeTest, BandsEncodedAsRowsAreToldJoinToTheWholePicturesEncoding) {
  static const struct {
    const char* what;
    int width, height;
    int piece;        // rows told at once
    int threads;      // telling at once
    bool skipOne;     // one row never told
    bool beginAgain;  // a new attempt starts after everything was told
    bool joins;
  } cases[] = {
      {"bands told whole, in order", 1568, 882, 32, 1, false, false, true},
      {"pieces across band edges, four threads", 1568, 882, 7, 4, false, false, true},
      {"single rows, partial MCUs", 1001, 777, 1, 3, false, false, true},
      {"a row missing", 1568, 882, 32, 4, true, false, false},
      {"told before a new attempt", 1568, 882, 32, 1, false, true, false},
      {"too small to be banded", 200, 100, 32, 1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Picture p = noisy(c.width, c.height, 5);
    jpeg::BandedEncoding early(0.7);
    early.begin(p);
    std::vector<int> firsts;
    for (int first = 0; first < c.height; first += c.piece) firsts.push_back(first);
    std::shuffle(firsts.begin(), firsts.end(), std::mt19937(3));
    std::vector<std::future<void>> tellers;
    for (int t = 0; t < c.threads; ++t)
      tellers.push_back(std::async(std::launch::async, [&, t] {
        for (std::size_t k = t; k < firsts.size(); k += c.threads) {
          int first = firsts[k], count = std::min(c.piece, c.height - first);
          if (c.skipOne && first == firsts[0]) first += 1, count -= 1;
          early.rowsFinal(p, first, count);
        }
      }));
    for (auto& t : tellers) t.get();
    if (c.beginAgain) early.begin(p);
    auto told = early.take(p);
    EXPECT_EQ(told.has_value(), c.joins);
    if (told) {
      EXPECT_EQ(*told, jpeg::encode(p, 0.7));
    }
  }
  // Rows of another picture count for nothing.
  Picture p = noisy(1568, 882, 5), other = p;
  jpeg::BandedEncoding early(0.7);
  early.begin(p);
  early.rowsFinal(other, 0, other.height);
  EXPECT_FALSE(early.take(p));
  EXPECT_FALSE(early.take(other));
}

// Luma is what the library itself makes of the BGRX rows, sample for
// sample, and each chroma sample is the correctly rounded value of its two
// by two block (the library's, which rounds four times, lies within one):
// odd edges (a lone last column or row), widths short of a register, padded
// strides, the colours at the ends of the range where rounding could
// overflow, and noise. The JPEG of the planes is as close to the picture
// as the library's own from the rows.
TEST(EncodeTest, PlanesHoldTheLibrarysLumaAndCorrectlyRoundedChroma) {
  static const struct {
    int width, height, stride;
  } cases[] = {{1568, 882, 1568 * 4},
               {1568, 881, 1568 * 4 + 64},
               {1001, 777, 1001 * 4 + 12},
               {17, 3, 17 * 4},
               {1, 1, 4},
               {2, 1, 8},
               {15, 33, 15 * 4 + 4},
               {47, 2, 47 * 4},
               {33, 5, 40 * 4},
               {64, 17, 64 * 4}};
  tjhandle library = tjInitCompress();
  ASSERT_TRUE(library);
  std::mt19937 random(13);
  const std::uint8_t ends[] = {0, 1, 127, 128, 254, 255};
  double ourError = 0, theirError = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Left half noise, right half the range's ends; the fourth byte is
    // noise too, as padding may be.
    Picture p = painted(c.width, c.height, c.stride, [&](std::uint8_t* px, int x, int) {
      for (int k = 0; k < 4; ++k)
        px[k] = static_cast<std::uint8_t>(x < c.width / 2 || k == 3 ? random() : ends[random() % 6]);
    });

    jpeg::Planes ours;
    jpeg::convert(p, 0, p.height, ours);
    const int yw = tjPlaneWidth(0, p.width, TJSAMP_420), yh = tjPlaneHeight(0, p.height, TJSAMP_420);
    const int cw = tjPlaneWidth(1, p.width, TJSAMP_420), ch = tjPlaneHeight(1, p.height, TJSAMP_420);
    ASSERT_EQ(ours.chromaWidth(), cw);
    ASSERT_EQ(ours.chromaRows(), ch);
    std::vector<std::uint8_t> y(static_cast<std::size_t>(yw) * yh), cb(std::size_t(cw) * ch), cr(std::size_t(cw) * ch);
    unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
    int strides[3] = {yw, cw, cw};
    ASSERT_EQ(tjEncodeYUVPlanes(library, p.pixels.data(), p.width, p.stride, p.height, TJPF_BGRX, planes, strides,
                                TJSAMP_420, 0),
              0);
    int lumaDiffering = 0;
    for (int r = 0; r < yh; ++r)
      for (int x = 0; x < yw; ++x)
        lumaDiffering += y[static_cast<std::size_t>(r) * yw + x] != ours.luma[std::size_t(r) * ours.lumaStride + x];
    EXPECT_EQ(lumaDiffering, 0);

    double worstFromExact = 0;
    int worstFromTheirs = 0;
    for (int r = 0; r < ch; ++r)
      for (int x = 0; x < cw; ++x) {
        double sum[3] = {0, 0, 0};
        for (int dy : {0, 1})
          for (int dx : {0, 1}) {
            const std::uint8_t* px = p.pixel(std::min(2 * x + dx, p.width - 1), std::min(2 * r + dy, p.height - 1));
            for (int k = 0; k < 3; ++k) sum[k] += px[k] / 4.0;
          }
        const double exactBlue = 128 - 0.168736 * sum[2] - 0.331264 * sum[1] + 0.5 * sum[0];
        const double exactRed = 128 + 0.5 * sum[2] - 0.418688 * sum[1] - 0.081312 * sum[0];
        const std::size_t mine = std::size_t(r) * ours.chromaStride + x, theirs = std::size_t(r) * cw + x;
        worstFromExact =
            std::max({worstFromExact, std::abs(ours.blue[mine] - exactBlue), std::abs(ours.red[mine] - exactRed)});
        worstFromTheirs =
            std::max({worstFromTheirs, std::abs(ours.blue[mine] - cb[theirs]), std::abs(ours.red[mine] - cr[theirs])});
      }
    EXPECT_LE(worstFromExact, 0.51);
    EXPECT_LE(worstFromTheirs, 1);

    for (double factor : {0.7, 0.2}) {
      std::vector<std::uint8_t> theirs(tjBufSize(p.width, p.height, TJSAMP_420));
      unsigned char* out = theirs.data();
      unsigned long size = theirs.size();
      ASSERT_EQ(tjCompress2(library, p.pixels.data(), p.width, p.stride, p.height, TJPF_BGRX, &out, &size, TJSAMP_420,
                            jpeg::quality(factor), TJFLAG_NOREALLOC),
                0);
      theirs.resize(size);
      auto mine = jpeg::encodeWhole(p, factor);
      ASSERT_TRUE(mine);
      auto a = jpeg::decode(*mine), b = jpeg::decode(theirs);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->width, p.width);
      ASSERT_EQ(a->height, p.height);
      for (int r = 0; r < p.height; ++r)
        for (int x = 0; x < p.width; ++x)
          for (int k = 0; k < 3; ++k) {
            ourError += std::abs(a->pixel(x, r)[k] - p.pixel(x, r)[k]);
            theirError += std::abs(b->pixel(x, r)[k] - p.pixel(x, r)[k]);
          }
    }
  }
  EXPECT_LE(ourError, theirError * 1.005) << "ours " << ourError << ", the library's " << theirError;
  tjDestroy(library);
}

TEST(EncodeTest, RefusesAPictureWhosePixelsDoNotFillIt) {
  Picture p = filled(10, 10);
  p.pixels.resize(100);
  EXPECT_FALSE(jpeg::encode(p, 0.7));
  EXPECT_FALSE(jpeg::decode({0xFF, 0xD8, 0x00}));
}

TEST(Base64Test, EncodesTheStandardAlphabetWithPaddingAndNoLineBreaks) {
  static const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    std::string plain = c.plain;
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64::encode(bytes), c.encoded);
    EXPECT_EQ(base64::decode(c.encoded), bytes);
  }
  std::vector<std::uint8_t> all(3000);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  std::string text = base64::encode(all);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(base64::decode(text), all);
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v"}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(CornerRadiusTest, MeasuresTheClearAreaOfTheTopLeftSample) {
  // A quarter-disc cut-out of radius r pixels, coverage by 16 x 16
  // supersampling.
  auto cutOut = [](int side, double r) {
    Picture p = filled(side + 20, side + 20);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        int inside = 0;
        for (int j = 0; j < 16; ++j)
          for (int i = 0; i < 16; ++i) {
            double dx = r - (x + (i + 0.5) / 16), dy = r - (y + (j + 0.5) / 16);
            inside += dx <= 0 || dy <= 0 || dx * dx + dy * dy <= r * r;
          }
        setAlpha(p, x, y, static_cast<std::uint8_t>(std::lround(inside * 255.0 / 256)));
      }
    return p;
  };
  // `clear` transparent pixels plus one pixel of the given alpha.
  auto clearArea = [](int side, int transparent, std::uint8_t partial) {
    Picture p = filled(side, side);
    for (int i = 0; i < transparent; ++i) setAlpha(p, i % side, i / side, 0);
    setAlpha(p, side - 1, side - 1, partial);
    return p;
  };
  static const struct {
    const char* what;
    std::function<Picture()> picture;
    double pixelsPerPoint;
    std::optional<double> radius;
  } cases[] = {
      {"square corner", [] { return filled(100, 100); }, 1, 0},
      {"radius 20 px at 2 px per point", [&] { return cutOut(80, 20); }, 2, 10},
      {"fully transparent sample is capped", [] { return filled(40, 40, 0); }, 1, 40},
      // 33 + 136/255 clear pixels is a radius of 12.5003; 33 + 135/255 is
      // 12.4996.
      {"12.5 rounds up", [&] { return clearArea(40, 33, 119); }, 1, 13},
      {"12.49 rounds down", [&] { return clearArea(40, 33, 120); }, 1, 12},
      {"below 0.025 px per point there is no sample", [] { return filled(10, 10); }, 0.02, std::nullopt},
      {"no pixels", [] { return Picture{}; }, 1, std::nullopt},
      {"only the sample counts",
       [] {
         Picture p = filled(200, 200);
         for (int x = 0; x < 200; ++x) setAlpha(p, x, 150, 0);
         return p;
       },
       1, 0},
      // A 20 x 20 window stretched over the 40 x 40 sample: its 4 clear
      // pixels become 16, sqrt(16 / 0.2146) = 8.6.
      {"a picture smaller than the sample is stretched over it",
       [] {
         Picture p = filled(20, 20);
         for (int i : {0, 1})
           for (int j : {0, 1}) setAlpha(p, i, j, 0);
         return p;
       },
       1, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Capture::cornerRadius(c.picture(), c.pixelsPerPoint), c.radius);
  }
}

TEST(CornerRadiusTest, MeasuresAWindowFromItsOwnCaptureOnAClearBackground) {
  sim::SimScreenCapture service;
  service.setPointPixelScale(2);
  service.setWindows({{7, 501, {100, 100, 400, 300}, 0, true, 0xFF336699, 10},
                      {8, 501, {600, 100, 400, 300}, 0, true, 0xFF336699, 0}});
  auto measure = [&](std::uint32_t id) {
    auto answer = std::make_shared<std::promise<std::optional<double>>>();
    auto future = answer->get_future();
    Capture::cornerRadius(service, id, [answer](std::optional<double> r) { answer->set_value(r); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };
  EXPECT_EQ(measure(7), 10);
  auto config = service.configurations().back();
  EXPECT_EQ(service.filters().back().kind, ContentFilter::Kind::singleWindow);
  EXPECT_EQ(service.filters().back().windowID, 7u);
  EXPECT_EQ(config.width, 800);
  EXPECT_EQ(config.height, 600);
  EXPECT_TRUE(config.clearBackground);
  EXPECT_TRUE(config.ignoreShadowsSingleWindow);
  EXPECT_FALSE(config.showsCursor);
  EXPECT_EQ(measure(8), 0);
  EXPECT_EQ(measure(9), std::nullopt);
  service.allowed = false;
  EXPECT_EQ(measure(7), std::nullopt);
  service.allowed = true;
  service.failCapture("window went away");
  EXPECT_EQ(measure(7), std::nullopt);
}

}  // namespace
}  // namespace vellora
