#include "overlay/PillView.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vellora {

namespace pill {

LinearGradient sweepGradient() {
  LinearGradient g;
  g.start = {0, 0.5};
  g.end = {1, 0.5};
  for (int i = 0; i <= 16; ++i) {
    double alpha = 0.9 - 0.1 * std::cos(2 * std::numbers::pi * i / 16);
    g.stops.push_back({Color{0, 0, 0, alpha}, 0.46 + i * 0.08 / 16});
  }
  return g;
}

double easeInEaseOut(double t) {
  // The cubic Bezier (0.42, 0) (0.58, 1): solve x(s) = t, answer y(s).
  t = std::clamp(t, 0.0, 1.0);
  auto bezier = [](double s, double p1, double p2) {
    double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  double lo = 0, hi = 1, s = t;
  for (int i = 0; i < 60; ++i) {
    s = (lo + hi) / 2;
    if (bezier(s, 0.42, 0.58) < t)
      lo = s;
    else
      hi = s;
  }
  return bezier(s, 0, 1);
}

}  // namespace pill

namespace {

struct Look {
  Color material;
  Color label;
};
// The capsule's translucent material and the label's colour on it.
Look lookOf(Appearance appearance) {
  if (appearance == Appearance::dark) return {Color::white(0.14, 0.86), Color::white(1, 0.85)};
  return {Color::white(0.97, 0.86), Color::white(0, 0.85)};
}

}  // namespace

PillView::PillView(Ui& ui, Clock& clock, std::function<void()> onStop)
    : ui_(ui), clock_(clock), stop_(std::move(onStop), ui.appearance()), appearance_(ui.appearance()) {}

void PillView::setApp(const std::string& name, ImageRef icon) {
  icon_ = std::move(icon);
  label_ = pill::labelPrefix + name;
  setNeedsDisplay();
}

Size PillView::labelFitting() {
  if (!measured_ || measured_->first != label_) measured_.emplace(label_, ui_.measureText(label_, pill::labelFont));
  return measured_->second;
}

double PillView::labelWidth() { return std::min(std::ceil(labelFitting().width), pill::widestLabel); }

Size PillView::fit(double budget) {
  double l = labelWidth();
  double full = l + pill::labelLeft + pill::labelGap + StopButton::side + pill::stopMargin;
  double width = full;
  bool hidden = false;
  if (full > budget) {
    width = pill::compactWidth;
    hidden = true;
  }
  double h = std::ceil(labelFitting().height);
  Rect label{pill::labelLeft, (pill::height - h) / 2, l, h};
  Point stop{width - StopButton::side - pill::stopMargin, pill::stopMargin};
  Rect body{pill::margin, pill::margin, width, pill::height};
  if (hidden != labelHidden_ || label != labelFrame_ || stop != stopOrigin_ || body != bodyFrame_) {
    labelHidden_ = hidden;
    labelFrame_ = label;
    stopOrigin_ = stop;
    bodyFrame_ = body;
    setNeedsDisplay();
  }
  return {width, pill::height};
}

Rect PillView::shadeFrame() const {
  return {bodyFrame_.x - pill::margin, bodyFrame_.y - pill::margin, bodyFrame_.width + 2 * pill::margin,
          bodyFrame_.height + 2 * pill::margin};
}

void PillView::setMoving(bool moving) {
  if (sweepSince_.has_value() == moving) return;
  if (moving) {
    sweepWidth_ = labelWidth();
    sweepSince_ = clock_.now();
  } else {
    sweepSince_.reset();
  }
  setNeedsDisplay();
}

double PillView::sweepPosition() {
  double l = sweepWidth_;
  // Outside its 2.6 s of travel the band rests where its frame puts it.
  double rest = -2 * l + 5 * l / 2;
  if (!sweepSince_) return rest;
  double u = std::fmod(std::max(0.0, clock_.now() - *sweepSince_), pill::sweepRepeat);
  if (u >= pill::sweepTravel) return rest;
  double f = pill::easeInEaseOut(u / pill::sweepTravel);
  return -0.2 * l + (1.2 * l - -0.2 * l) * f;
}

Layer PillView::picture(Size size) {
  Look look = lookOf(appearance_);
  Layer root = Layer::framed({0, 0, size.width, size.height});

  Layer shade = Layer::framed(shadeFrame());
  shade.contents = shade_.image(shade.bounds);
  root.sublayers.push_back(std::move(shade));

  Layer body = Layer::framed(bodyFrame_);
  Layer material = Layer::framed({0, 0, bodyFrame_.width, bodyFrame_.height});
  material.background = look.material;
  material.cornerRadius = pill::cornerRadius;
  material.masksToBounds = true;
  body.sublayers.push_back(std::move(material));

  if (icon_ && icon_->width > 0 && icon_->height > 0) {
    // Proportional scaling into the icon's square.
    const Rect& box = pill::iconFrame;
    double k = std::min(box.width / icon_->width, box.height / icon_->height);
    double w = icon_->width * k, h = icon_->height * k;
    Layer icon = Layer::framed({box.midX() - w / 2, box.midY() - h / 2, w, h});
    icon.contents = icon_;
    body.sublayers.push_back(std::move(icon));
  }

  Layer label = Layer::framed(labelFrame_);
  label.text = Text{label_, pill::labelFont, look.label};
  label.hidden = labelHidden_;
  if (sweepSince_) {
    double l = sweepWidth_;
    auto sweep = std::make_shared<Layer>(Layer::framed({-2 * l, 0, 5 * l, pill::height}));
    sweep->gradient = pill::sweepGradient();
    sweep->position.x = sweepPosition();
    label.mask = std::move(sweep);
  }
  body.sublayers.push_back(std::move(label));

  body.sublayers.push_back(stop_.layer(stopOrigin_));
  root.sublayers.push_back(std::move(body));
  return root;
}

void PillView::controlEvent(const std::string& id, ControlEvent event) {
  if (id != StopButton::controlId) return;
  switch (event) {
    case ControlEvent::mouseDown:
      stop_.mouseDown();
      break;
    case ControlEvent::accessibilityPress:
      stop_.accessibilityPress();
      break;
    case ControlEvent::mouseEntered:
      stop_.mouseEntered();
      setNeedsDisplay();
      break;
    case ControlEvent::mouseExited:
      stop_.mouseExited();
      setNeedsDisplay();
      break;
  }
}

void PillView::appearanceChanged(Appearance appearance) {
  appearance_ = appearance;
  stop_.appearanceChanged(appearance);
  setNeedsDisplay();
}

}  // namespace vellora
