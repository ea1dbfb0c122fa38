#include "overlay/GlowView.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace vellora {

namespace glow {

namespace {

constexpr double twoPi = 2 * std::numbers::pi;

// The beams' pulse: 25 keyframes over 10.5 s.
constexpr double pulsePeriod = 10.5;
constexpr int pulseSteps = 24;

constexpr std::array<double, 5> swellStopOpacity{1.0, 0.82, 0.55, 0.28, 0.1};
constexpr std::array<double, 6> swellStopLocation{0.0, 0.22, 0.4, 0.58, 0.78, 1.0};
constexpr double swellAlpha = 0.24;

constexpr Size restingSwell{500, 1400};
constexpr double field = 1000;
constexpr int bitmapSide = 256;

std::uint8_t byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

double lerp(double a, double b, double t) { return a + (b - a) * t; }

double uniform(const Random& random, double lo, double hi) { return lo + (hi - lo) * random(); }

// An integer uniform in [lo, hi].
double uniformInteger(const Random& random, int lo, int hi) {
  int n = lo + static_cast<int>(std::floor(random() * double(hi - lo + 1)));
  return std::clamp(n, lo, hi);
}

// Signed distance from p to a rounded rectangle, negative inside.
double roundedRectDistance(Point p, const Rect& r, double radius) {
  double hx = r.width / 2, hy = r.height / 2;
  radius = std::min({radius, hx, hy});
  double qx = std::abs(p.x - r.midX()) - (hx - radius);
  double qy = std::abs(p.y - r.midY()) - (hy - radius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

}  // namespace

const std::array<Color, 5> palette{{
    {0.30, 0.49, 1.00, 1},
    {0.61, 0.42, 1.00, 1},
    {1.00, 0.44, 0.71, 1},
    {1.00, 0.64, 0.36, 1},
    {0.42, 0.77, 0.93, 1},
}};

const std::array<Spot, 10> spots{{
    {0, 13.5, 0.10, 2.6},
    {0, -9.5, 0.62, 7.4},
    {1, -16.0, 0.34, 1.2},
    {1, 11.0, 0.85, 5.9},
    {2, 8.0, 0.52, 3.3},
    {2, -14.5, 0.05, 8.8},
    {3, -10.5, 0.74, 2.0},
    {3, 15.5, 0.28, 6.7},
    {4, 12.0, 0.93, 3.9},
    {4, -7.5, 0.45, 9.6},
}};

const std::array<Rest, 5> resting{{
    {180, 820, 0.5, 0.9f},
    {850, 240, 0.8, 0.8f},
    {560, 930, -0.4, 0.5f},
    {0, 0, 0, 0.0f},
    {0, 0, 0, 0.0f},
}};

double smoothstep(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

double lineAlpha(double d) { return 1 - smoothstep((d - 1.9) / 1.85); }

double insideAlpha(double d) { return 0.33 + 0.67 * (1 - smoothstep(d / 24)); }

Life life(const Random& random) {
  Life out;
  out.heading = uniform(random, -2.1, 3.2);
  double length = uniform(random, 400, 900);
  double cx = uniform(random, 0, field);
  double cy = uniform(random, 0, field);
  double dx = length / 2 * std::cos(out.heading), dy = length / 2 * std::sin(out.heading);
  out.start = {cx - dx, cy - dy};
  out.end = {cx + dx, cy + dy};
  out.size.width = uniformInteger(random, 320, 640);
  out.size.height = uniformInteger(random, 1000, 2000);
  out.strength = uniform(random, 0.6, 1.0);
  return out;
}

Image wedgeImage(const Color& color) {
  Image image(bitmapSide, bitmapSide);
  for (int r = 0; r < bitmapSide; ++r) {
    for (int c = 0; c < bitmapSide; ++c) {
      double y = r - 127.5, x = c - 127.5;
      double g = std::clamp(std::abs(std::atan2(y, x)) / twoPi / 0.22, 0.0, 1.0);
      double a = (1 - smoothstep(g)) * 255;
      auto* px = image.at(c, r);
      px[0] = byte(color.red * a);
      px[1] = byte(color.green * a);
      px[2] = byte(color.blue * a);
      px[3] = byte(a);
    }
  }
  return image;
}

Color swellColorAt(double t) {
  auto stop = [](std::size_t j) {
    return j < 5 ? palette[j].withAlpha(swellAlpha * swellStopOpacity[j]) : palette[4].withAlpha(0);
  };
  t = std::clamp(t, 0.0, 1.0);
  std::size_t j = 0;
  while (j + 2 < swellStopLocation.size() && t > swellStopLocation[j + 1]) ++j;
  double f = (t - swellStopLocation[j]) / (swellStopLocation[j + 1] - swellStopLocation[j]);
  Color a = stop(j), b = stop(j + 1);
  return {lerp(a.red, b.red, f), lerp(a.green, b.green, f), lerp(a.blue, b.blue, f), lerp(a.alpha, b.alpha, f)};
}

Image swellImage() {
  Image image(bitmapSide, bitmapSide);
  constexpr double centre = 128, radius = 128;
  for (int r = 0; r < bitmapSide; ++r) {
    for (int c = 0; c < bitmapSide; ++c) {
      double t = std::hypot(c + 0.5 - centre, r + 0.5 - centre) / radius;
      if (t > 1) continue;  // the gradient does not extend past its end circle
      Color k = swellColorAt(t);
      double a = k.alpha * 255;
      auto* px = image.at(c, r);
      px[0] = byte(k.red * a);
      px[1] = byte(k.green * a);
      px[2] = byte(k.blue * a);
      px[3] = byte(a);
    }
  }
  return image;
}

MaskTile maskTile(double corner) {
  double a = std::max(std::isfinite(corner) ? corner : 0.0, 24.0) + 2;
  return {a, 2 * a + 2};
}

Image maskImage(double corner, double (*alpha)(double)) {
  if (!std::isfinite(corner)) corner = 0;
  constexpr double scale = 2;
  MaskTile tile = maskTile(corner);
  int side = static_cast<int>(std::lround(tile.s * scale));
  Image image(side, side, scale);
  // Each ring replaces what lies under it (antialiased at its edge), so a
  // pixel ends with the alpha of the innermost ring that covers it.
  std::vector<double> value(std::size_t(side) * std::size_t(side), 0.0);
  for (int k = 0; k <= 48; ++k) {
    double d = k * 0.5;
    Rect ring{d, d, tile.s - 2 * d, tile.s - 2 * d};
    double radius = std::max(corner - d, 0.0);
    double a = alpha(d);
    int first = std::max(0, static_cast<int>(std::floor(d * scale)) - 1);
    int last = std::min(side, static_cast<int>(std::ceil((tile.s - d) * scale)) + 1);
    for (int r = first; r < last; ++r) {
      for (int c = first; c < last; ++c) {
        Point p{(c + 0.5) / scale, (r + 0.5) / scale};
        double coverage = std::clamp(0.5 - roundedRectDistance(p, ring, radius) * scale, 0.0, 1.0);
        if (coverage <= 0) continue;
        double& v = value[std::size_t(r) * std::size_t(side) + c];
        v = lerp(v, a, coverage);
      }
    }
  }
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c) image.at(c, r)[3] = byte(value[std::size_t(r) * std::size_t(side) + c] * 255);
  return image;
}

double beamRotation(const Spot& spot, double tau) {
  double period = std::abs(spot.round);
  double turns = tau / period - std::floor(tau / period);
  double sign = spot.round > 0 ? 1 : -1;
  return twoPi * spot.start + sign * twoPi * turns;
}

double pulse(double phase) {
  constexpr double step = pulsePeriod / pulseSteps;
  phase = std::fmod(phase, pulsePeriod);
  if (phase < 0) phase += pulsePeriod;
  auto value = [](int k) { return 0.5 + 0.5 * std::sin(twoPi * k / pulseSteps); };
  int k = std::min(static_cast<int>(std::floor(phase / step)), pulseSteps - 1);
  return lerp(value(k), value(k + 1), phase / step - k);
}

double beamOpacity(const Spot& spot, double tau) { return pulse(tau + spot.pulseOffset); }

double swellPeriod(int swell) { return 0.85 * swell + 4.8; }

SwellState swellAt(int swell, const Lives& lives, double tau) {
  double period = swellPeriod(swell);
  double whole = livesPerSwell * period;
  double u = std::fmod(tau + period * swell / 5, whole);
  if (u < 0) u += whole;
  int n = std::clamp(static_cast<int>(std::floor(u / period)), 0, livesPerSwell - 1);
  double f = std::clamp(u / period - n, 0.0, 1.0);
  const Life& l = lives[std::size_t(n)];
  SwellState s;
  s.position = {lerp(l.start.x, l.end.x, f), lerp(l.start.y, l.end.y, f)};
  s.rotation = l.heading;
  s.size = l.size;
  if (f < 0.3)
    s.opacity = lerp(0, l.strength, f / 0.3);
  else if (f < 0.65)
    s.opacity = l.strength;
  else
    s.opacity = lerp(l.strength, 0, (f - 0.65) / 0.35);
  return s;
}

void GlowClock::start(double now) {
  if (running_) return;
  double p = offset_;
  running_ = true;
  offset_ = 0;
  begin_ = now - p;
}

void GlowClock::pause(double now) {
  if (!running_) return;
  offset_ = time(now);
  running_ = false;
}

double GlowClock::time(double now) const { return running_ ? now - begin_ : offset_; }

}  // namespace glow

GlowView::GlowView(Clock& clock, glow::Random random) : clock_(clock), random_(std::move(random)) {
  if (!random_) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    random_ = [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); };
  }
  for (std::size_t c = 0; c < glow::palette.size(); ++c)
    wedges_[c] = std::make_shared<Image>(glow::wedgeImage(glow::palette[c]));
  swell_ = std::make_shared<Image>(glow::swellImage());
  drawMasks();
}

void GlowView::drawMasks() {
  ++masksDrawn_;
  lineMask_ = std::make_shared<Image>(glow::maskImage(corner_, glow::lineAlpha));
  insideMask_ = std::make_shared<Image>(glow::maskImage(corner_, glow::insideAlpha));
}

void GlowView::setCorner(double corner) {
  // NaN differs from everything, itself included.
  if (corner == corner_) return;
  corner_ = corner;
  drawMasks();
  setNeedsDisplay();
}

void GlowView::animate() {
  isAnimated_ = true;
  animatedAt_ = glowClock_.time(clock_.now());
  for (auto& swell : lives_)
    for (auto& l : swell) l = glow::life(random_);
}

void GlowView::setMoving(bool moving) {
  if (moving == isMoving_) return;
  isMoving_ = moving;
  double now = clock_.now();
  if (moving) {
    if (!isAnimated_) animate();
    glowClock_.start(now);
  } else {
    glowClock_.pause(now);
  }
  setNeedsDisplay();
}

double GlowView::tau() { return isAnimated_ ? glowClock_.time(clock_.now()) - animatedAt_ : 0; }

Layer GlowView::picture(Size size) {
  using namespace glow;
  Rect bounds{0, 0, size.width, size.height};
  Point centre = bounds.centre();
  double diagonal = std::hypot(size.width, size.height);
  double t = tau();
  // The tint is faint and soft: it moves in steps of tintStep, which the
  // eye does not tell from smooth motion, and keeps its stamp in between so
  // a frame redraws only the line.
  double step = std::floor(t / tintStep);
  double tint = step * tintStep;

  auto maskLayer = [&](const ImageRef& image) {
    MaskTile tile = maskTile(corner_);
    auto mask = std::make_shared<Layer>(Layer::framed(bounds));
    mask->contents = image;
    mask->contentsCenter = {tile.a / tile.s, tile.a / tile.s, 2 / tile.s, 2 / tile.s};
    return mask;
  };

  Layer moving = Layer::framed(bounds);

  Layer inside = Layer::framed(bounds);
  inside.background = palette[2].withAlpha(0.06);
  inside.mask = maskLayer(insideMask_);
  // The tint and swells are soft gradients; a quarter of the resolution
  // draws the same picture.
  inside.rasterScale = 0.25;
  inside.stamp = masksDrawn_ << 32 | (isAnimated_ ? std::uint64_t(2 + step) & 0xFFFFFFFF : 1);
  Layer swellField;
  swellField.bounds = {field, field};
  swellField.position = centre;
  swellField.scale = {size.width / field, size.height / field};
  for (int i = 0; i < 5; ++i) {
    Layer swell;
    swell.contents = swell_;
    // A soft gradient: one pixel of it differs from the next by less than a
    // step of alpha, so its nearest pixel is as good as a blend of four.
    swell.magnificationFilter = Layer::Filter::nearest;
    if (isAnimated_) {
      SwellState s = swellAt(i, lives_[std::size_t(i)], tint);
      swell.bounds = s.size;
      swell.position = s.position;
      swell.rotation = s.rotation;
      swell.opacity = s.opacity;
    } else {
      const Rest& r = resting[std::size_t(i)];
      swell.bounds = restingSwell;
      swell.position = {r.x, r.y};
      swell.rotation = r.rotation;
      swell.opacity = r.opacity;
    }
    swellField.sublayers.push_back(std::move(swell));
  }
  inside.sublayers.push_back(std::move(swellField));
  moving.sublayers.push_back(std::move(inside));

  Layer line = Layer::framed(bounds);
  line.background = palette[0].withAlpha(0.6);
  line.mask = maskLayer(lineMask_);
  for (const Spot& spot : spots) {
    Layer wedge;
    wedge.contents = wedges_[std::size_t(spot.color)];
    // Shown only near the outline, far from the beam's centre, where one
    // pixel of the wedge differs from the next by less than a step of alpha.
    wedge.magnificationFilter = Layer::Filter::nearest;
    wedge.bounds = {diagonal, diagonal};
    wedge.position = centre;
    if (isAnimated_) {
      wedge.rotation = beamRotation(spot, t);
      wedge.opacity = beamOpacity(spot, t);
    } else {
      wedge.rotation = twoPi * spot.start;
      wedge.opacity = 0.5 + 0.5 * std::sin(twoPi * spot.pulseOffset / pulsePeriod);
    }
    line.sublayers.push_back(std::move(wedge));
  }
  moving.sublayers.push_back(std::move(line));
  return moving;
}

}  // namespace vellora
