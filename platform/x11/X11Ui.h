// Panels as GTK 3 windows with an RGBA visual on GTK's own X connection.
// Main thread only; GTK is started on first use, never at construction.
#pragma once

#include "platform/Ui.h"

namespace vellora::x11 {

class X11Context;

class X11Ui final : public Ui {
 public:
  explicit X11Ui(X11Context& context);
  std::unique_ptr<Panel> makePanel(View& content, const PanelStyle& style) override;
  Size measureText(const std::string& text, const Font& font) override;
  ImageRef loadIcon(const std::string& pathOrName, int pixels) override;
  Appearance appearance() override;

 private:
  [[maybe_unused]] X11Context& context_;
};

}  // namespace vellora::x11
