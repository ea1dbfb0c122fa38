#include "overlay/GlowView.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/sim/SimLoop.h"

namespace vellora {
namespace {

using namespace glow;

constexpr double twoPi = 2 * std::numbers::pi;

// The glow's colours and beams as the design gives them, written out here so
// that a changed entry in the view's own tables shows.
const Color blue{0.30, 0.49, 1.00, 1}, violet{0.61, 0.42, 1.00, 1}, pink{1.00, 0.44, 0.71, 1},
    orange{1.00, 0.64, 0.36, 1}, cyan{0.42, 0.77, 0.93, 1};
const Spot designSpots[10] = {
    {0, 13.5, 0.10, 2.6},  {0, -9.5, 0.62, 7.4},  {1, -16.0, 0.34, 1.2}, {1, 11.0, 0.85, 5.9}, {2, 8.0, 0.52, 3.3},
    {2, -14.5, 0.05, 8.8}, {3, -10.5, 0.74, 2.0}, {3, 15.5, 0.28, 6.7},  {4, 12.0, 0.93, 3.9}, {4, -7.5, 0.45, 9.6},
};

TEST(GlowImages, TheTablesHoldTheDesignsColoursAndBeams) {
  const Color colours[5] = {blue, violet, pink, orange, cyan};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(palette[std::size_t(i)], colours[i]) << "colour " << i;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spots[std::size_t(i)].color, designSpots[i].color);
    EXPECT_EQ(spots[std::size_t(i)].round, designSpots[i].round);
    EXPECT_EQ(spots[std::size_t(i)].start, designSpots[i].start);
    EXPECT_EQ(spots[std::size_t(i)].pulseOffset, designSpots[i].pulseOffset);
  }
}

TEST(GlowImages, WedgeIsABeamTowardsPlusXFadingAt79Degrees) {
  Image wedge = wedgeImage(pink);
  ASSERT_EQ(wedge.width, 256);
  ASSERT_EQ(wedge.height, 256);
  static const struct {
    int row, column;
    int alpha;
  } cases[] = {{128, 255, 255}, {128, 128, 102}, {64, 255, 189}, {0, 128, 0}, {127, 0, 0}, {255, 128, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << " column " << c.column);
    EXPECT_EQ(wedge.alphaAt(c.column, c.row), c.alpha);
  }
  // Premultiplied colour: full alpha carries the colour itself.
  const std::uint8_t* axis = wedge.at(255, 128);
  EXPECT_EQ(axis[0], 255);
  EXPECT_EQ(axis[1], std::lround(0.44 * 255));
  EXPECT_EQ(axis[2], std::lround(0.71 * 255));
  // Next to the centre: each channel is the colour times 101.58.
  EXPECT_EQ(wedge.at(128, 128)[1], std::lround(0.44 * 101.58));
}

TEST(GlowImages, SwellGradientRunsThroughItsStopsAndStopsAtItsRadius) {
  static const struct {
    double t;
    Color expected;
  } stops[] = {
      {0.0, blue.withAlpha(0.24)},      {0.22, violet.withAlpha(0.1968)}, {0.4, pink.withAlpha(0.132)},
      {0.58, orange.withAlpha(0.0672)}, {0.78, cyan.withAlpha(0.024)},    {1.0, cyan.withAlpha(0)},
  };
  for (const auto& s : stops) {
    SCOPED_TRACE(s.t);
    Color c = swellColorAt(s.t);
    EXPECT_NEAR(c.red, s.expected.red, 1e-9);
    EXPECT_NEAR(c.green, s.expected.green, 1e-9);
    EXPECT_NEAR(c.blue, s.expected.blue, 1e-9);
    EXPECT_NEAR(c.alpha, s.expected.alpha, 1e-9);
  }
  // Half-way between the first two stops.
  EXPECT_NEAR(swellColorAt(0.11).alpha, (0.24 + 0.1968) / 2, 1e-9);

  Image swell = swellImage();
  for (auto [c, r] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}, {128, 0}}) EXPECT_EQ(swell.alphaAt(c, r), 0);
  EXPECT_NEAR(swell.alphaAt(128, 128), 0.24 * 255, 1);
  EXPECT_NEAR(swell.at(128, 128)[2], 0.24 * 255, 1);  // blue at full strength, premultiplied
}

TEST(GlowMasks, ProfilesHaveTheirPlateausAndRamps) {
  EXPECT_EQ(lineAlpha(0), 1);
  EXPECT_EQ(lineAlpha(1.9), 1);
  EXPECT_GT(lineAlpha(2.8), 0);
  EXPECT_LT(lineAlpha(2.8), 1);
  EXPECT_EQ(lineAlpha(3.75), 0);
  EXPECT_EQ(lineAlpha(10), 0);
  EXPECT_EQ(insideAlpha(0), 1);
  EXPECT_NEAR(insideAlpha(12), 0.33 + 0.67 * 0.5, 1e-12);
  EXPECT_NEAR(insideAlpha(24), 0.33, 1e-12);
  EXPECT_NEAR(insideAlpha(100), 0.33, 1e-12);
}

TEST(GlowMasks, TilesGrowWithTheCornerFrom26Points) {
  static const struct {
    double corner, a, s;
  } cases[] = {{0, 26, 54}, {10, 26, 54}, {23.5, 26, 54}, {24, 26, 54}, {30, 32, 66}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.corner);
    MaskTile tile = maskTile(c.corner);
    EXPECT_EQ(tile.a, c.a);
    EXPECT_EQ(tile.s, c.s);
    Image image = maskImage(c.corner, lineAlpha);
    EXPECT_EQ(image.width, c.s * 2);
    EXPECT_EQ(image.scale, 2);
  }
}

TEST(GlowMasks, RingsFollowTheProfileInwardFromTheOutline) {
  Image line = maskImage(10, lineAlpha);
  Image inside = maskImage(10, insideAlpha);
  int middle = line.height / 2;
  // Pixel column c lies (c + 0.5) / 2 points in from the left edge.
  EXPECT_EQ(line.alphaAt(0, middle), 255);
  EXPECT_EQ(line.alphaAt(3, middle), 255);  // 1.75 points in
  EXPECT_EQ(line.alphaAt(8, middle), 0);    // 4.25 points in
  EXPECT_EQ(line.alphaAt(middle, middle), 0);
  // Pixel 2k holds ring k / 2 points in; on the ramps it takes the profile.
  EXPECT_EQ(line.alphaAt(6, middle), std::lround(lineAlpha(3) * 255));
  EXPECT_EQ(inside.alphaAt(0, middle), 255);
  EXPECT_EQ(inside.alphaAt(10, middle), std::lround(insideAlpha(5) * 255));
  EXPECT_EQ(inside.alphaAt(middle, middle), std::lround(0.33 * 255));
  EXPECT_EQ(inside.alphaAt(60, middle), std::lround(0.33 * 255));
  // Rounded corners leave the very corner clear; square ones fill it.
  EXPECT_EQ(line.alphaAt(0, 0), 0);
  EXPECT_EQ(maskImage(0, lineAlpha).alphaAt(0, 0), 255);
}

class GlowViewTest : public ::testing::Test {
 protected:
  GlowViewTest()
      : view(loop, [this] {
          ++draws;
          // A fixed walk through [0, 1) so lives are reproducible.
          return std::fmod(0.137 * draws, 1.0);
        }) {}

  Layer& wedge(Layer& picture, int i) { return picture.sublayers[1].sublayers[std::size_t(i)]; }
  Layer& swell(Layer& picture, int i) { return picture.sublayers[0].sublayers[0].sublayers[std::size_t(i)]; }

  sim::SimLoop loop;
  int draws = 0;
  GlowView view;
};

TEST_F(GlowViewTest, StillGlowShowsItsRestingPicture) {
  Layer p = view.picture({1000, 600});
  ASSERT_EQ(p.sublayers.size(), 2u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_NEAR(wedge(p, i).rotation, twoPi * designSpots[i].start, 1e-12);
    EXPECT_NEAR(wedge(p, i).opacity, 0.5 + 0.5 * std::sin(twoPi * designSpots[i].pulseOffset / 10.5), 1e-12);
    EXPECT_EQ(wedge(p, i).bounds.width, std::hypot(1000, 600));
    EXPECT_EQ(wedge(p, i).position, (Point{500, 300}));
  }
  EXPECT_EQ(swell(p, 0).position, (Point{180, 820}));
  EXPECT_EQ(swell(p, 2).rotation, -0.4);
  EXPECT_FLOAT_EQ(swell(p, 1).opacity, 0.8f);
  EXPECT_EQ(swell(p, 3).opacity, 0);
  EXPECT_EQ(swell(p, 4).opacity, 0);
  EXPECT_EQ(swell(p, 0).bounds, (Size{500, 1400}));
  const Layer& field = p.sublayers[0].sublayers[0];
  EXPECT_EQ(field.scale, (Size{1, 0.6}));
  EXPECT_EQ(field.position, (Point{500, 300}));
  EXPECT_EQ(draws, 0);
}

TEST_F(GlowViewTest, MovingAttachesTheMotionOnceAndStillGlowIgnoresAPause) {
  view.setMoving(false);
  EXPECT_FALSE(view.isAnimated());
  view.setMoving(true);
  EXPECT_TRUE(view.isAnimating());
  EXPECT_EQ(draws, 5 * 8 * 7);  // seven numbers per life, eight lives, five swells
  loop.advance(1);
  view.setMoving(true);
  EXPECT_EQ(draws, 5 * 8 * 7);
  EXPECT_NEAR(view.tau(), 1, 1e-12);
  view.setMoving(false);
  view.setMoving(true);
  EXPECT_EQ(draws, 5 * 8 * 7);
}

TEST_F(GlowViewTest, PausedGlowHoldsAndResumesExactlyWhereItStopped) {
  view.setMoving(true);
  loop.advance(3.3);
  view.setMoving(false);
  EXPECT_FALSE(view.isAnimating());
  Layer paused = view.picture({800, 500});
  loop.advance(100);
  Layer later = view.picture({800, 500});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(wedge(later, i).rotation, wedge(paused, i).rotation);
    EXPECT_EQ(wedge(later, i).opacity, wedge(paused, i).opacity);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(swell(later, i).position, swell(paused, i).position);
  view.setMoving(true);
  Layer resumed = view.picture({800, 500});
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(wedge(resumed, i).rotation, wedge(paused, i).rotation, 1e-9);
  loop.advance(0.7);
  EXPECT_NEAR(view.tau(), 4.0, 1e-9);
  Layer moved = view.picture({800, 500});
  EXPECT_NEAR(wedge(moved, 0).rotation, twoPi * 0.10 + twoPi * 4.0 / 13.5, 1e-9);
}

TEST_F(GlowViewTest, CornerRedrawsBothMasksOnlyWhenItChanges) {
  ImageRef line = view.lineMask(), inside = view.insideMask();
  view.setCorner(10);
  EXPECT_EQ(view.lineMask(), line);
  EXPECT_EQ(view.insideMask(), inside);
  view.setCorner(12);
  EXPECT_NE(view.lineMask(), line);
  EXPECT_NE(view.insideMask(), inside);
  EXPECT_EQ(view.corner(), 12);
  Layer p = view.picture({300, 200});
  ASSERT_TRUE(p.sublayers[1].mask);
  EXPECT_EQ(p.sublayers[1].mask->contents, view.lineMask());
  EXPECT_EQ(p.sublayers[1].mask->contentsCenter, (Rect{26.0 / 54, 26.0 / 54, 2.0 / 54, 2.0 / 54}));
  EXPECT_EQ(p.sublayers[0].mask->contents, view.insideMask());
}

TEST_F(GlowViewTest, ZeroSizedGlowLaysOutWithoutError) {
  view.setMoving(true);
  Layer p = view.picture({0, 0});
  EXPECT_EQ(wedge(p, 0).bounds, (Size{0, 0}));
  EXPECT_EQ(p.sublayers[0].sublayers[0].scale, (Size{0, 0}));
}

TEST(GlowMotion, BeamsTurnOncePerRoundInTheirDirection) {
  const Spot& clockwise = designSpots[1];  // -9.5 s
  EXPECT_NEAR(beamRotation(clockwise, 0), twoPi * 0.62, 1e-12);
  EXPECT_NEAR(beamRotation(clockwise, 9.5 / 4), twoPi * 0.62 - twoPi / 4, 1e-12);
  EXPECT_NEAR(std::fmod(beamRotation(clockwise, 9.5 + 1) - beamRotation(clockwise, 1) + twoPi, twoPi), 0, 1e-9);
  const Spot& counter = designSpots[0];  // 13.5 s
  EXPECT_NEAR(beamRotation(counter, 13.5 / 2), twoPi * 0.10 + twoPi / 2, 1e-12);
}

TEST(GlowMotion, PulseSamplesTheSineAtItsKeyframes) {
  EXPECT_DOUBLE_EQ(pulse(0), 0.5);
  EXPECT_DOUBLE_EQ(pulse(6 * 0.4375), 1.0);
  EXPECT_NEAR(pulse(18 * 0.4375), 0.0, 1e-12);
  EXPECT_NEAR(pulse(10.5), 0.5, 1e-12);
  // Linear between keyframes, not the sine itself.
  double k0 = 0.5 + 0.5 * std::sin(twoPi / 24), mid = (0.5 + k0) / 2;
  EXPECT_NEAR(pulse(0.4375 / 2), mid, 1e-12);
  EXPECT_NEAR(beamOpacity(designSpots[3], 1.0), pulse(6.9), 1e-12);  // offset 5.9 s
}

TEST(GlowMotion, LivesDrawTheirNumbersInOrder) {
  std::vector<double> numbers{0.5, 0.0, 0.25, 0.75, 0.0, 0.9999, 1.0 - 1e-12};
  std::size_t next = 0;
  Life l = life([&] { return numbers[next++]; });
  EXPECT_EQ(next, 7u);
  EXPECT_DOUBLE_EQ(l.heading, 0.55);
  double dx = 200 * std::cos(0.55), dy = 200 * std::sin(0.55);
  EXPECT_NEAR(l.start.x, 250 - dx, 1e-9);
  EXPECT_NEAR(l.start.y, 750 - dy, 1e-9);
  EXPECT_NEAR(l.end.x, 250 + dx, 1e-9);
  EXPECT_EQ(l.size, (Size{320, 2000}));
  EXPECT_NEAR(l.strength, 1.0, 1e-9);
}

TEST(GlowMotion, SwellsLiveTheirLivesInTurnAndRepeatEveryEightLives) {
  Lives lives{};
  for (int n = 0; n < livesPerSwell; ++n)
    lives[std::size_t(n)] = {{100.0 * n, 0}, {100.0 * n + 50, 80}, 0.1 * n, {400, 1200}, 0.8};
  EXPECT_DOUBLE_EQ(swellPeriod(4), 8.2);
  // Swell 4 starts 6.56 s into its cycle: life 0 at fraction 0.8.
  SwellState s = swellAt(4, lives, 0);
  EXPECT_NEAR(s.position.x, 40, 1e-9);
  EXPECT_NEAR(s.opacity, 0.8 * (1 - 0.15 / 0.35), 1e-9);
  SwellState t = swellAt(4, lives, 1.64 + 8.2 * 2 + 8.2 * 0.15);  // life 3 at 0.15
  EXPECT_NEAR(t.position.x, 300 + 50 * 0.15, 1e-9);
  EXPECT_NEAR(t.rotation, 0.3, 1e-12);
  EXPECT_NEAR(t.opacity, 0.8 * 0.5, 1e-9);
  SwellState held = swellAt(4, lives, 1.64 + 8.2 * 0.5);  // life 1 at 0.5
  EXPECT_NEAR(held.opacity, 0.8, 1e-12);
  for (double tau : {0.0, 3.3, 40.0}) {
    SwellState a = swellAt(4, lives, tau), b = swellAt(4, lives, tau + 65.6);
    EXPECT_NEAR(a.position.x, b.position.x, 1e-6);
    EXPECT_NEAR(a.opacity, b.opacity, 1e-6);
  }
}

TEST(GlowMotion, GlowClockPausesAndResumesWithoutLosingTime) {
  GlowClock clock;
  EXPECT_EQ(clock.time(50), 0);
  clock.start(50);
  EXPECT_EQ(clock.time(53), 3);
  clock.pause(53);
  EXPECT_EQ(clock.time(90), 3);
  clock.start(90);
  EXPECT_EQ(clock.time(90), 3);
  EXPECT_EQ(clock.time(91.5), 4.5);
}

}  // namespace
}  // namespace vellora
