// A listen-only watch on every key press of the X session: XInput 2.2 raw
// key presses on the root window, read on a connection and thread of its
// own (so a busy main loop cannot delay the reading) and delivered on the
// main loop. Raw events carry no sender: a press from the XTEST device that
// the key ledger holds a record of was posted by the helper, and is
// delivered with the user data it was posted with. Key codes are reported
// in the helper's macOS-style codes (-1 for keys without one). create() and
// enable() on the main thread only; create() fails while the X server or
// its XInput 2.2 cannot be reached, and the caller retries.
#pragma once

#include <memory>

#include "platform/EventTap.h"

namespace vellora::x11 {

class X11Context;

class X11EventTap final : public EventTap {
 public:
  explicit X11EventTap(X11Context& context);
  ~X11EventTap() override;
  X11EventTap(const X11EventTap&) = delete;
  X11EventTap& operator=(const X11EventTap&) = delete;

  bool create(std::function<void(const TapEvent&)> callback) override;
  void enable() override;

  struct Watch;

 private:
  X11Context& context_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace vellora::x11
