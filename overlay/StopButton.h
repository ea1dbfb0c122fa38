// The round Stop button of the pill: a disc with a square in it, pressed on
// mouse down (not on release) and by assistive technologies, where it is a
// button named "Stop" with the tool tip "Stop (Esc)". Its greys follow the
// desktop's light or dark appearance and the hover state. Main thread only.
#pragma once

#include <functional>

#include "platform/Ui.h"

namespace vellora {

class StopButton {
 public:
  static constexpr double side = 30;
  static constexpr const char* controlId = "stop";
  static constexpr const char* name = "Stop";
  static constexpr const char* toolTip = "Stop (Esc)";

  StopButton(std::function<void()> onPress, Appearance appearance);

  // The person's and assistive technologies' use of the button.
  void mouseDown();
  bool accessibilityPress();
  void mouseEntered();
  void mouseExited();
  void appearanceChanged(Appearance appearance);

  // Applies the greys for the current appearance and hover state.
  void restyle();

  bool isHovered() const { return isHovered_; }
  Color discColor() const { return disc_; }
  Color squareColor() const { return square_; }
  // The disc, with the square as its child, at `origin` in its parent.
  Layer layer(Point origin) const;

 private:
  std::function<void()> onPress_;
  Appearance appearance_;
  bool isHovered_ = false;
  Color disc_;
  Color square_;
};

}  // namespace vellora
