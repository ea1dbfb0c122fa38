// The glow over the driven window: a thin coloured line along the window's
// rounded outline with ten turning, pulsing beams, and a faint tint with five
// drifting swells inside. The picture is a layer tree computed from data and
// pure functions of the glow clock, which runs only while the glow moves, so
// a paused glow holds still and resumes where it stopped. Main thread only;
// nothing here fails (an image that cannot be made is left empty).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "platform/MainLoop.h"
#include "platform/Ui.h"

namespace vellora {

namespace glow {

// Blue, violet, pink, orange, cyan; shared by every part of the glow.
extern const std::array<Color, 5> palette;

// One beam of the line: its colour, the seconds of one full turn (positive
// turns counter-clockwise), its starting angle as a fraction of a turn, and
// the phase of its pulse in seconds.
struct Spot {
  int color;
  double round;
  double start;
  double pulseOffset;
};
extern const std::array<Spot, 10> spots;

// Where the swells sit before the glow first moves, in field coordinates.
struct Rest {
  double x;
  double y;
  double rotation;
  float opacity;
};
extern const std::array<Rest, 5> resting;

// One pass of a swell across the 1000 x 1000 field.
struct Life {
  Point start;
  Point end;
  double heading = 0;
  Size size;
  double strength = 0;
};
inline constexpr int livesPerSwell = 8;
// Seconds between two positions of the swells.
inline constexpr double tintStep = 0.1;
using Lives = std::array<Life, livesPerSwell>;

// Uniform numbers in [0, 1).
using Random = std::function<double()>;

double smoothstep(double t);
// Alpha of each mask at `d` points in from the outline.
double lineAlpha(double d);
double insideAlpha(double d);

// Draws one life: heading, length, centre x, centre y, width, height and
// strength, in that order from `random`.
Life life(const Random& random);

// The pictures, made once: a beam towards +x in one colour, the swell's
// radial gradient, and a mask tile (a rounded ring whose alpha follows a
// profile), all 8-bit premultiplied RGBA.
Image wedgeImage(const Color& color);
Image swellImage();
// The swell gradient's straight colour at a fraction of its radius (0 to 1).
Color swellColorAt(double t);

// The mask tile of a corner radius: its corner part `a` and side `s`, points.
struct MaskTile {
  double a;
  double s;
};
MaskTile maskTile(double corner);
Image maskImage(double corner, double (*alpha)(double));

// The animated values, at glow-clock time tau since the animations began.
double beamRotation(const Spot& spot, double tau);
double pulse(double phase);  // the sampled sine of the beams, one 10.5 s period
double beamOpacity(const Spot& spot, double tau);
double swellPeriod(int swell);
struct SwellState {
  Point position;
  double rotation = 0;
  Size size;
  double opacity = 0;
};
SwellState swellAt(int swell, const Lives& lives, double tau);

// A clock that runs and pauses; read as the running time accumulated since
// it was made. Resuming continues from the paused value exactly.
class GlowClock {
 public:
  void start(double now);
  void pause(double now);
  double time(double now) const;
  bool running() const { return running_; }

 private:
  bool running_ = false;
  double begin_ = 0;   // while running: time() = now - begin_
  double offset_ = 0;  // while paused: time() = offset_
};

}  // namespace glow

class GlowView final : public View {
 public:
  // `random` feeds the swells' lives; without one a seeded engine does.
  explicit GlowView(Clock& clock, glow::Random random = nullptr);

  Layer picture(Size size) override;
  bool isAnimating() override { return isMoving_; }

  // Starts or pauses the glow clock; the first start attaches the motion.
  void setMoving(bool moving);
  bool isMoving() const { return isMoving_; }
  bool isAnimated() const { return isAnimated_; }

  double corner() const { return corner_; }
  // A different value redraws both masks at once.
  void setCorner(double corner);

  // The glow-clock time since the motion was attached (0 before).
  double tau();
  const std::array<glow::Lives, 5>& lives() const { return lives_; }
  ImageRef lineMask() const { return lineMask_; }
  ImageRef insideMask() const { return insideMask_; }

 private:
  void animate();
  void drawMasks();

  Clock& clock_;
  glow::Random random_;
  bool isAnimated_ = false;
  bool isMoving_ = false;
  double corner_ = 10;
  glow::GlowClock glowClock_;
  double animatedAt_ = 0;  // glow-clock time at which the motion was attached
  std::array<glow::Lives, 5> lives_{};
  std::array<ImageRef, 5> wedges_;
  ImageRef swell_;
  ImageRef lineMask_;
  ImageRef insideMask_;
  std::uint64_t masksDrawn_ = 0;  // part of the tint's stamp
};

}  // namespace vellora
