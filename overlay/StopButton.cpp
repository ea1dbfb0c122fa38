#include "overlay/StopButton.h"

#include <utility>

namespace vellora {

namespace {

struct Greys {
  double disc;
  double hovered;
  double square;
};
// Dark desktops get a light disc with a dark square, light ones the reverse.
constexpr Greys darkGreys{0.94, 1.0, 0.12};
constexpr Greys lightGreys{0.1, 0.2, 1.0};

}  // namespace

StopButton::StopButton(std::function<void()> onPress, Appearance appearance)
    : onPress_(std::move(onPress)), appearance_(appearance) {
  restyle();
}

void StopButton::mouseDown() {
  if (onPress_) onPress_();
}

bool StopButton::accessibilityPress() {
  if (onPress_) onPress_();
  return true;
}

void StopButton::mouseEntered() {
  isHovered_ = true;
  restyle();
}

void StopButton::mouseExited() {
  isHovered_ = false;
  restyle();
}

void StopButton::appearanceChanged(Appearance appearance) {
  appearance_ = appearance;
  restyle();
}

void StopButton::restyle() {
  const Greys& g = appearance_ == Appearance::dark ? darkGreys : lightGreys;
  disc_ = Color::white(isHovered_ ? g.hovered : g.disc);
  square_ = Color::white(g.square);
}

Layer StopButton::layer(Point origin) const {
  Layer disc = Layer::framed({origin.x, origin.y, side, side});
  disc.cornerRadius = side / 2;
  disc.background = disc_;
  disc.control = Control{controlId, name, toolTip};
  Layer square = Layer::framed({10, 10, side - 20, side - 20});
  square.cornerRadius = 2.5;
  square.background = square_;
  disc.sublayers.push_back(std::move(square));
  return disc;
}

}  // namespace vellora
