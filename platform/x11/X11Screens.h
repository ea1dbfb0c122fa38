// The X screen's monitors (RandR) in screen coordinates: origin at the
// bottom-left of the primary monitor, y upward. Safe from any thread; each
// call reads afresh on the calling thread's own X connection.
#pragma once

#include "platform/Screens.h"

namespace vellora::x11 {

class X11Context;

class X11Screens final : public Screens {
 public:
  explicit X11Screens(X11Context& context);
  std::vector<Screen> screens() override;
  bool reduceMotion() override;

 private:
  [[maybe_unused]] X11Context& context_;
};

}  // namespace vellora::x11
