// Panels as GTK 3 windows with an RGBA visual, unmanaged (override-redirect)
// so they never take the focus nor activate the helper; their pictures are
// composited with Cairo on the client and their controls are real GTK
// buttons, reachable through GTK's accessibility bridge. A panel whose view
// animates redraws at a steady frame rate and a still one draws nothing per
// frame. Main thread only; GTK is started there on first use, never at
// construction. Without a display, panels keep their state and show nothing.
#pragma once

#include <memory>

#include "platform/Ui.h"

namespace vellora::x11 {

class X11Context;

class X11Ui final : public Ui {
 public:
  // Animated views and alpha fades draw this many frames a second: smooth
  // enough for a glow whose spots take seconds to drift, and every frame is
  // also one the compositor draws again over the driven window.
  static constexpr int framesPerSecond = 20;

  explicit X11Ui(X11Context& context);
  ~X11Ui() override;
  X11Ui(const X11Ui&) = delete;
  X11Ui& operator=(const X11Ui&) = delete;

  std::unique_ptr<Panel> makePanel(View& content, const PanelStyle& style) override;
  Size measureText(const std::string& text, const Font& font) override;
  ImageRef loadIcon(const std::string& pathOrName, int pixels) override;
  Appearance appearance() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellora::x11
