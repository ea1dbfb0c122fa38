// Synthetic input through XTest on the server thread's own X connection;
// every posted press is remembered so the key watcher can tell the helper's
// own events from the person's. post() from the server thread only.
#pragma once

#include "platform/Events.h"

namespace vellora::x11 {

class X11Context;

class X11Events final : public Events {
 public:
  explicit X11Events(X11Context& context);
  void post(const SyntheticEvent& event) override;

 private:
  [[maybe_unused]] X11Context& context_;
};

}  // namespace vellora::x11
