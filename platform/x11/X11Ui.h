// Panels as GTK 3 windows with an RGBA visual on GTK's own X connection.
// Main thread only; GTK is started on first use, never at construction.
#pragma once

#include "platform/Ui.h"

namespace vellora::x11 {

class X11Context;

class X11Ui final : public Ui {
 public:
  explicit X11Ui(X11Context& context);

 private:
  [[maybe_unused]] X11Context& context_;
};

}  // namespace vellora::x11
