// Models the screen list and the reduce-motion setting. Thread-safe.
#pragma once

#include <mutex>

#include "platform/Screens.h"

namespace vellora::sim {

class SimScreens final : public Screens {
 public:
  void setScreens(std::vector<Screen> screens) {
    std::scoped_lock hold(lock_);
    screens_ = std::move(screens);
  }
  std::vector<Screen> screens() override {
    std::scoped_lock hold(lock_);
    return screens_;
  }
  bool reduceMotion() override { return reduceMotion_; }
  bool reduceMotion_ = false;

 private:
  std::mutex lock_;
  std::vector<Screen> screens_{{{0, 0, 1512, 982}, {0, 0, 1512, 950}}};
};

}  // namespace vellora::sim
