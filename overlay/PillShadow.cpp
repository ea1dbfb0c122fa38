#include "overlay/PillShadow.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vellora {

namespace {

// Coverage of a pixel centre by the capsule (rows from the top).
double capsuleCoverage(double x, double y, const Rect& c, double radius) {
  double r = std::min({radius, c.width / 2, c.height / 2});
  double qx = std::abs(x - c.midX()) - (c.width / 2 - r);
  double qy = std::abs(y - c.midY()) - (c.height / 2 - r);
  double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
  return std::clamp(0.5 - d, 0.0, 1.0);
}

// One pass of a Gaussian blur along rows (step 1) or columns (step width).
void blurPass(std::vector<double>& v, int width, int height, bool alongRows, const std::vector<double>& kernel) {
  int reach = static_cast<int>(kernel.size() / 2);
  std::vector<double> out(v.size(), 0.0);
  int lines = alongRows ? height : width, length = alongRows ? width : height;
  for (int line = 0; line < lines; ++line) {
    for (int i = 0; i < length; ++i) {
      double sum = 0;
      for (int k = -reach; k <= reach; ++k) {
        int j = i + k;
        if (j < 0 || j >= length) continue;
        std::size_t at = alongRows ? std::size_t(line) * width + j : std::size_t(j) * width + line;
        int tap = k + reach;
        sum += v[at] * kernel[std::size_t(tap)];
      }
      out[alongRows ? std::size_t(line) * width + i : std::size_t(i) * width + line] = sum;
    }
  }
  v.swap(out);
}

}  // namespace

Image PillShadow::draw(Size size) {
  int width = std::max(0, static_cast<int>(std::lround(size.width)));
  int height = std::max(0, static_cast<int>(std::lround(size.height)));
  Image image(width, height);
  if (width == 0 || height == 0) return image;
  Rect capsule{margin, margin, width - 2 * margin, height - 2 * margin};
  if (capsule.isEmpty()) return image;

  std::vector<double> shape(std::size_t(width) * height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      shape[std::size_t(r) * width + c] = capsuleCoverage(c + 0.5, r + 0.5, capsule, radius);

  // A shadow's blur radius spreads like a Gaussian of half that deviation.
  double sigma = blur / 2;
  int reach = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> kernel(std::size_t(2 * reach + 1));
  double total = 0;
  for (int k = -reach; k <= reach; ++k) {
    int tap = k + reach;
    total += kernel[std::size_t(tap)] = std::exp(-k * k / (2 * sigma * sigma));
  }
  for (double& k : kernel) k /= total;
  std::vector<double> shadow = shape;
  blurPass(shadow, width, height, true, kernel);
  blurPass(shadow, width, height, false, kernel);

  int dropRows = static_cast<int>(std::lround(drop));
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      int from = r - dropRows;
      double cast = from >= 0 && from < height ? shadow[std::size_t(from) * width + c] : 0.0;
      double outside = 1 - shape[std::size_t(r) * width + c];
      image.at(c, r)[3] = static_cast<std::uint8_t>(std::clamp(std::round(alpha * cast * outside * 255), 0.0, 255.0));
    }
  }
  return image;
}

ImageRef PillShadow::image(Size size) {
  if (size != size_ || !image_) {
    size_ = size;
    image_ = std::make_shared<Image>(draw(size));
    ++draws_;
  }
  return image_;
}

}  // namespace vellora
