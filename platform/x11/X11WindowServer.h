// The window server's list on X11: the window manager's client list, front
// to back, as raw descriptions. Each call takes a fresh snapshot on the
// calling thread's own X connection; safe from any thread.
#pragma once

#include "platform/WindowServer.h"

namespace vellora::x11 {

class X11Context;

class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(X11Context& context);
  std::optional<nlohmann::json> windowDescriptions() override;

 private:
  [[maybe_unused]] X11Context& context_;
};

}  // namespace vellora::x11
