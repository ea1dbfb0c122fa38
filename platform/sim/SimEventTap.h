// Models the key-down tap: tests decide whether it may be created and feed it
// key presses. Main thread only, like the real tap.
#pragma once

#include "platform/EventTap.h"

namespace vellora::sim {

class SimEventTap final : public EventTap {
 public:
  bool permitted = true;
  int enables = 0;

  bool create(std::function<void(const TapEvent&)> callback) override {
    if (!permitted) return false;
    callback_ = std::move(callback);
    return true;
  }
  void enable() override { ++enables; }
  bool installed() const { return static_cast<bool>(callback_); }
  void deliver(const TapEvent& event) {
    if (callback_) callback_(event);
  }

 private:
  std::function<void(const TapEvent&)> callback_;
};

}  // namespace vellora::sim
