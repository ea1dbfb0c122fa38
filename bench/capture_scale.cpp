// Reducing a screen-sized picture to the 1568-pixel screenshot size: the
// helper's own area-averaging reduction against pixman's separable box
// convolution (the same filter, cairo's "good" downscale), pixman's
// bilinear filter (fast, but it skips source pixels beyond 2:1) and
// libswscale's area filter. Each is
// timed in this run and scored by PSNR against an exact area average in
// double precision, on a picture of one-pixel strokes like small text.
//
//   bench/capture_scale [repetitions]
#include <pixman.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/x11/X11ScreenCapture.h"

using vellora::Picture;
using vellora::x11::X11ScreenCapture;

namespace {

Picture blank(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.stride = width * 4;
  p.pixels.assign(static_cast<std::size_t>(p.stride) * height, 0);
  return p;
}

// Dark one-pixel strokes on white in glyph-sized cells, a few coloured.
Picture textLike(int width, int height) {
  Picture p = blank(width, height);
  std::fill(p.pixels.begin(), p.pixels.end(), 0xFF);
  std::mt19937 random(11);
  auto put = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* q = &p.pixels[static_cast<std::size_t>(y) * p.stride + 4 * x];
    q[0] = b, q[1] = g, q[2] = r;
  };
  for (int cy = 4; cy + 14 < height; cy += 18)
    for (int cx = 4; cx + 8 < width; cx += 9) {
      if (random() % 7 == 0) continue;  // a space
      bool colour = random() % 13 == 0;
      std::uint8_t b = colour ? 200 : 30, g = 30, r = colour ? 40 : 30;
      for (int s = 0; s < 3; ++s) {
        if (random() % 2) {
          int y = cy + static_cast<int>(random() % 12);
          for (int x = cx; x < cx + 6; ++x) put(x, y, b, g, r);
        } else {
          int x = cx + static_cast<int>(random() % 6);
          for (int y = cy; y < cy + 12; ++y) put(x, y, b, g, r);
        }
      }
    }
  return p;
}

Picture exactAreaAverage(const Picture& s, int width, int height) {
  Picture out = blank(width, height);
  double rx = double(s.width) / width, ry = double(s.height) / height;
  for (int oy = 0; oy < height; ++oy)
    for (int ox = 0; ox < width; ++ox) {
      double acc[4] = {0, 0, 0, 0};
      double y0 = oy * ry, y1 = (oy + 1) * ry, x0 = ox * rx, x1 = (ox + 1) * rx;
      for (int y = int(y0); y < std::min(s.height, int(std::ceil(y1))); ++y) {
        double wy = std::min(y1, y + 1.0) - std::max(y0, double(y));
        for (int x = int(x0); x < std::min(s.width, int(std::ceil(x1))); ++x) {
          double w = wy * (std::min(x1, x + 1.0) - std::max(x0, double(x)));
          for (int c = 0; c < 4; ++c) acc[c] += w * s.pixel(x, y)[c];
        }
      }
      for (int c = 0; c < 4; ++c)
        out.pixels[static_cast<std::size_t>(oy) * out.stride + 4 * ox + c] =
            static_cast<std::uint8_t>(std::lround(acc[c] / (rx * ry)));
    }
  return out;
}

Picture withPixman(const Picture& s, int width, int height, bool convolution) {
  Picture out = blank(width, height);
  pixman_image_t* src =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, s.width, s.height,
                               reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(s.pixels.data())), s.stride);
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height,
                                                 reinterpret_cast<std::uint32_t*>(out.pixels.data()), out.stride);
  double sx = double(s.width) / width, sy = double(s.height) / height;
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  pixman_image_set_transform(src, &t);
  pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
  if (convolution) {
    int n = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX,
        PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 4, 4);
    pixman_image_set_filter(src, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
    free(params);
  } else {
    pixman_image_set_filter(src, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  }
  pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, width, height);
  pixman_image_unref(src);
  pixman_image_unref(dst);
  return out;
}

// The context is made once per size and kept, as a helper using it would.
Picture withSwscale(const Picture& s, int width, int height, int flags) {
  Picture out = blank(width, height);
  static SwsContext* context = nullptr;
  context = sws_getCachedContext(context, s.width, s.height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA, flags,
                                 nullptr, nullptr, nullptr);
  const std::uint8_t* in[4] = {s.pixels.data(), nullptr, nullptr, nullptr};
  int inStride[4] = {s.stride, 0, 0, 0};
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {out.stride, 0, 0, 0};
  sws_scale(context, in, inStride, 0, s.height, dst, dstStride);
  return out;
}

double psnr(const Picture& a, const Picture& b) {
  double se = 0;
  std::size_t n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      for (int c = 0; c < 3; ++c, ++n) {
        double d = double(a.pixel(x, y)[c]) - b.pixel(x, y)[c];
        se += d * d;
      }
  double mse = se / n;
  return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

double medianMs(int repetitions, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = argc > 1 ? std::atoi(argv[1]) : 30;
  struct Case {
    int width, height;
  } cases[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};
  std::printf("%-11s %-26s %9s %9s %8s\n", "source", "reduction", "median ms", "x own", "PSNR dB");
  for (const auto& c : cases) {
    Picture source = textLike(c.width, c.height);
    double scale = std::min(1568.0 / std::max(c.width, c.height), 1.0);
    int w = static_cast<int>(c.width * scale), h = static_cast<int>(c.height * scale);
    Picture reference = exactAreaAverage(source, w, h);
    struct Scaler {
      const char* name;
      std::function<Picture()> run;
    } scalers[] = {
        {"own area average", [&] { return X11ScreenCapture::scaled(source, w, h); }},
        {"pixman box convolution", [&] { return withPixman(source, w, h, true); }},
        {"pixman bilinear", [&] { return withPixman(source, w, h, false); }},
        {"swscale area", [&] { return withSwscale(source, w, h, SWS_AREA); }},
        {"swscale area, accurate", [&] { return withSwscale(source, w, h, SWS_AREA | SWS_ACCURATE_RND); }},
    };
    double own = 0;
    for (const auto& s : scalers) {
      Picture out;
      double ms = medianMs(repetitions, [&] { out = s.run(); });
      if (own == 0) own = ms;
      std::printf("%4dx%-6d %-26s %9.2f %9.2f %8.2f\n", c.width, c.height, s.name, ms, ms / own, psnr(out, reference));
    }
  }
}
