// The permission guide's panel on X11: a borderless GTK 3 window with an
// RGBA visual that the window manager keeps above normal windows, on every
// workspace, out of the task bar and the pager, never taking the focus. The
// card is laid out with GTK widgets (Pango text, Cairo drawing). Where a
// compositor runs, the window reaches a margin beyond the card for its
// shadow (declared as frame extents, and not taking clicks); the panel's
// frame is always the card's. Main thread only; GTK is started on the first
// panel. Without a display the panel keeps its frame but shows nothing.
#pragma once

#include <memory>

#include "platform/Screens.h"
#include "platform/Ui.h"

namespace vellora::x11 {

class X11GuidePanels final : public GuidePanels {
 public:
  // The screens give the primary screen's height, which turns screen
  // coordinates (y up) into X coordinates (y down).
  explicit X11GuidePanels(Screens& screens);
  std::unique_ptr<GuidePanel> makeGuidePanel(const Rect& contentRect) override;

 private:
  Screens& screens_;
};

}  // namespace vellora::x11
