#include "overlay/PillView.h"

#include <gtest/gtest.h>

#include "platform/sim/SimLoop.h"
#include "platform/sim/SimUi.h"

namespace vellora {
namespace {

class PillViewTest : public ::testing::Test {
 protected:
  PillViewTest() : pill(ui, loop, [this] { ++presses; }) {
    ui.textMeasure = [this](const std::string&, const Font& font) {
      EXPECT_EQ(font, (Font{15, 500}));
      return Size{labelWidth, 17.4};
    };
    pill.setApp("Calculator", nullptr);
  }

  const Layer* find(const Layer& layer, const std::string& id) {
    if (layer.control && layer.control->id == id) return &layer;
    for (const Layer& child : layer.sublayers)
      if (const Layer* found = find(child, id)) return found;
    return nullptr;
  }

  sim::SimUi ui;
  sim::SimLoop loop;
  double labelWidth = 250;
  int presses = 0;
  PillView pill;
};

TEST_F(PillViewTest, FitsTheLabelOrFallsBackToTheCompactForm) {
  static const struct {
    const char* what;
    double labelWidth;
    double budget;
    double width;
    bool hidden;
  } cases[] = {
      {"room for the label", 250, 341, 341, false},    {"more than enough room", 250, 1000, 341, false},
      {"one point short", 250, 340, 84, true},         {"fraction rounds up", 249.2, 341, 341, false},
      {"long name cut at 340", 900, 2000, 431, false}, {"long name, narrow window", 900, 430, 84, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    labelWidth = c.labelWidth;
    pill.setApp(c.what, nullptr);
    EXPECT_EQ(pill.fit(c.budget), (Size{c.width, 44}));
    EXPECT_EQ(pill.isLabelHidden(), c.hidden);
    EXPECT_EQ(pill.labelFrame(), (Rect{42, (44 - 18) / 2.0, std::min(std::ceil(c.labelWidth), 340.0), 18}));
    EXPECT_EQ(pill.stopOrigin(), (Point{c.width - 37, 7}));
    EXPECT_EQ(pill.bodyFrame(), (Rect{24, 24, c.width, 44}));
    EXPECT_EQ(pill.shadeFrame(), (Rect{0, 0, c.width + 48, 92}));
  }
}

TEST_F(PillViewTest, CompactPictureHidesTheLabelAndKeepsStopAt47) {
  pill.fit(100);
  Layer p = pill.picture(pill.viewSize());
  const Layer& body = p.sublayers[1];
  const Layer* stop = find(p, "stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->frame(), (Rect{47, 7, 30, 30}));
  EXPECT_EQ(stop->control->name, "Stop");
  EXPECT_EQ(stop->control->toolTip, "Stop (Esc)");
  bool sawHiddenLabel = false;
  for (const Layer& l : body.sublayers)
    if (l.text) sawHiddenLabel = l.hidden && l.text->string == "Vellora is using Calculator";
  EXPECT_TRUE(sawHiddenLabel);
  EXPECT_EQ(p.sublayers[0].frame(), (Rect{0, 0, 132, 92}));
  EXPECT_TRUE(p.sublayers[0].contents);
}

TEST_F(PillViewTest, SweepStartsOnceAndStopsOnce) {
  pill.setMoving(false);
  EXPECT_FALSE(pill.isSweeping());
  pill.setMoving(true);
  loop.advance(1.3);
  pill.setMoving(true);  // the second start changes nothing: still half-way
  EXPECT_NEAR(pill.sweepPosition(), 0.5 * 250, 1e-6);
  EXPECT_TRUE(pill.isAnimating());
  Layer p = pill.picture(pill.viewSize());
  const Layer* label = nullptr;
  for (const Layer& l : p.sublayers[1].sublayers)
    if (l.text) label = &l;
  ASSERT_TRUE(label && label->mask);
  EXPECT_EQ(label->mask->bounds, (Size{5 * 250, 44}));
  EXPECT_EQ(label->mask->gradient->stops.size(), 17u);
  pill.setMoving(false);
  EXPECT_FALSE(pill.isAnimating());
  p = pill.picture(pill.viewSize());
  for (const Layer& l : p.sublayers[1].sublayers) {
    if (l.text) {
      EXPECT_FALSE(l.mask);
    }
  }
}

TEST_F(PillViewTest, SweepCrossesIn2point6SecondsEvery4point2) {
  pill.setMoving(true);
  static const struct {
    double at;
    double position;
  } cases[] = {{0, -50}, {1.3, 125}, {2.6, 125}, {3.5, 125}, {4.2, -50}, {4.2 + 1.3, 125}};
  double last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    loop.advance(c.at - last);
    last = c.at;
    EXPECT_NEAR(pill.sweepPosition(), c.position, 1e-6);
  }
  EXPECT_NEAR(pill::easeInEaseOut(0.25), 0.129, 0.002);
  EXPECT_NEAR(pill::easeInEaseOut(0.75), 0.871, 0.002);
}

TEST_F(PillViewTest, SweepGradientLeavesEightyPercentOutsideItsBand) {
  LinearGradient g = pill::sweepGradient();
  ASSERT_EQ(g.stops.size(), 17u);
  static const struct {
    int i;
    double alpha, location;
  } stops[] = {{0, 0.8, 0.46}, {4, 0.9, 0.48}, {8, 1.0, 0.50}, {16, 0.8, 0.54}};
  for (const auto& s : stops) {
    SCOPED_TRACE(s.i);
    EXPECT_NEAR(g.stops[std::size_t(s.i)].color.alpha, s.alpha, 1e-12);
    EXPECT_NEAR(g.stops[std::size_t(s.i)].location, s.location, 1e-12);
  }
}

TEST_F(PillViewTest, StopPressesOnMouseDownAndForAssistiveTechnology) {
  pill.controlEvent("stop", ControlEvent::mouseDown);
  EXPECT_EQ(presses, 1);
  pill.controlEvent("stop", ControlEvent::accessibilityPress);
  EXPECT_EQ(presses, 2);
  EXPECT_TRUE(pill.stop().accessibilityPress());
  pill.controlEvent("elsewhere", ControlEvent::mouseDown);
  EXPECT_EQ(presses, 3);
}

TEST(StopButtonLook, GreysFollowAppearanceAndHover) {
  static const struct {
    Appearance appearance;
    bool hovered;
    double disc, square;
  } cases[] = {{Appearance::dark, false, 0.94, 0.12},
               {Appearance::dark, true, 1.0, 0.12},
               {Appearance::light, false, 0.1, 1.0},
               {Appearance::light, true, 0.2, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.appearance == Appearance::dark ? "dark" : "light") << c.hovered);
    StopButton button(nullptr, c.appearance);
    if (c.hovered) button.mouseEntered();
    EXPECT_EQ(button.discColor(), Color::white(c.disc));
    EXPECT_EQ(button.squareColor(), Color::white(c.square));
    Layer disc = button.layer({5, 7});
    EXPECT_EQ(disc.cornerRadius, 15);
    EXPECT_EQ(disc.sublayers[0].frame(), (Rect{10, 10, 10, 10}));
    EXPECT_EQ(disc.sublayers[0].cornerRadius, 2.5);
  }
}

TEST_F(PillViewTest, AppearanceSwitchRecoloursAtOnceKeepingHover) {
  pill.controlEvent("stop", ControlEvent::mouseEntered);
  EXPECT_EQ(pill.stop().discColor(), Color::white(0.2));
  ui.setAppearance(Appearance::dark);  // no panel shows it: tell the view directly
  pill.appearanceChanged(Appearance::dark);
  EXPECT_TRUE(pill.stop().isHovered());
  EXPECT_EQ(pill.stop().discColor(), Color::white(1.0));
  pill.controlEvent("stop", ControlEvent::mouseExited);
  EXPECT_EQ(pill.stop().discColor(), Color::white(0.94));
}

TEST(PillShadowImage, ShadowFallsOutsideTheCapsuleAndDownward) {
  Image shadow = PillShadow::draw({300, 92});
  ASSERT_EQ(shadow.width, 300);
  // Nothing under the capsule (24 in from every side).
  for (int r = 26; r < 66; r += 6)
    for (int c = 50; c < 250; c += 20) EXPECT_EQ(shadow.alphaAt(c, r), 0);
  // Outside it: a soft shadow, stronger below than above (rows go down).
  int above = shadow.alphaAt(150, 20), below = shadow.alphaAt(150, 71);
  EXPECT_GT(above, 0);
  EXPECT_GT(below, above);
  EXPECT_LE(below, 0.3 * 255 / 2 + 2);
  EXPECT_EQ(shadow.alphaAt(150, 0) < above, true);

  PillShadow shade;
  ImageRef first = shade.image({300, 92});
  EXPECT_EQ(shade.image({300, 92}), first);
  EXPECT_NE(shade.image({310, 92}), first);
  EXPECT_EQ(shade.draws(), 2);
}

}  // namespace
}  // namespace vellora
