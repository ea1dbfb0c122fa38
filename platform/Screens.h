// The screens in the system's order (the first is the primary screen), in
// screen coordinates: origin at the bottom-left of the main screen, y upward.
// Safe from any thread.
#pragma once

#include <vector>

#include "platform/Geometry.h"

namespace vellora {

struct Screen {
  Rect frame;
  Rect visibleFrame;
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<Screen> screens() = 0;
  // The same as far as the desktop's notices have told, for following a
  // window on screen: a backend that keeps the screens from those notices
  // answers without asking while they changed nothing. By default the fresh
  // answer.
  virtual std::vector<Screen> knownScreens() { return screens(); }
  // The person asked the desktop for less motion.
  virtual bool reduceMotion() = 0;
  // The same as far as the desktop's notices have told; by default fresh.
  virtual bool knownReduceMotion() { return reduceMotion(); }
};

}  // namespace vellora
