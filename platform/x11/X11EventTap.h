// A listen-only key-down watch on the whole X session (XInput2 raw key
// events on the root window), delivered on the main loop. Main thread only;
// create() fails while the X server cannot be watched, and the caller retries.
#pragma once

#include "platform/EventTap.h"

namespace vellora::x11 {

class X11Context;

class X11EventTap final : public EventTap {
 public:
  explicit X11EventTap(X11Context& context);
  bool create(std::function<void(const TapEvent&)> callback) override;
  void enable() override;

 private:
  [[maybe_unused]] X11Context& context_;
};

}  // namespace vellora::x11
