// The pill beside the driven window: a capsule with the application's icon,
// "Vellora is using " and its name, and the Stop button; compact (icon and
// Stop only) when the width budget is too small for the label. A soft band
// sweeps across the label while the bot is active. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "overlay/PillShadow.h"
#include "overlay/StopButton.h"
#include "platform/MainLoop.h"
#include "platform/Ui.h"

namespace vellora {

namespace pill {
inline constexpr double height = 44;
inline constexpr double cornerRadius = 22;
inline constexpr double labelLeft = 42;
inline constexpr double widestLabel = 340;
inline constexpr double labelGap = 12;
inline constexpr double stopMargin = 7;
inline constexpr double compactWidth = 84;
inline constexpr double margin = 24;
inline constexpr Rect iconFrame{10, 10, 24, 24};
inline constexpr Font labelFont{15, 500};
inline constexpr const char* labelPrefix = "Vellora is using ";
// The sweep: the band crosses in 2.6 s, once every 4.2 s.
inline constexpr double sweepTravel = 2.6;
inline constexpr double sweepRepeat = 4.2;

// The sweep mask's 17 stops: 80 % everywhere but a narrow band at the centre.
LinearGradient sweepGradient();
// The standard ease-in-ease-out timing curve at a fraction of the time.
double easeInEaseOut(double t);
}  // namespace pill

class PillView final : public View {
 public:
  PillView(Ui& ui, Clock& clock, std::function<void()> onStop);

  void setApp(const std::string& name, ImageRef icon);
  // Lays the pill out for a width budget; the capsule's size, margin not
  // included.
  Size fit(double budget);
  void setMoving(bool moving);

  Layer picture(Size size) override;
  bool isAnimating() override { return sweepSince_.has_value(); }
  void controlEvent(const std::string& id, ControlEvent event) override;
  void appearanceChanged(Appearance appearance) override;

  // The layout, in the pill view's coordinates (origin at the lower left).
  const std::string& labelText() const { return label_; }
  bool isLabelHidden() const { return labelHidden_; }
  Rect labelFrame() const { return labelFrame_; }
  Rect bodyFrame() const { return bodyFrame_; }
  Rect shadeFrame() const;
  Point stopOrigin() const { return stopOrigin_; }
  Size viewSize() const { return {bodyFrame_.width + 2 * pill::margin, pill::height + 2 * pill::margin}; }
  bool isSweeping() const { return sweepSince_.has_value(); }
  // The sweep mask's centre, in the label's coordinates, now.
  double sweepPosition();
  StopButton& stop() { return stop_; }
  const ImageRef& icon() const { return icon_; }

 private:
  double labelWidth();  // fitting width rounded up, at most the widest label
  Size labelFitting();

  Ui& ui_;
  Clock& clock_;
  StopButton stop_;
  PillShadow shade_;
  Appearance appearance_;
  std::string label_;
  ImageRef icon_;
  std::optional<std::pair<std::string, Size>> measured_;
  bool labelHidden_ = false;
  Rect labelFrame_;
  Rect bodyFrame_{pill::margin, pill::margin, pill::compactWidth, pill::height};
  Point stopOrigin_{pill::compactWidth - StopButton::side - pill::stopMargin, pill::stopMargin};
  std::optional<double> sweepSince_;
  double sweepWidth_ = 0;  // the label width the sweep was laid out for
};

}  // namespace vellora
