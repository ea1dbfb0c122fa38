// A display picture composed by the X server from the windows' own pixmaps
// (XComposite) with XRender: the background, then the windows the filter
// draws, bottom to top, each clipped to its shape. Runs on the capture
// thread's connection; failures show as X errors in the caller's trap.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>

#include <vector>

#include "platform/ScreenCapture.h"
#include "platform/x11/X11CaptureLayers.h"

namespace vellora::x11::capture {

struct IntRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The whole pixels a rectangle of points covers, its corners rounded.
IntRect pixelsOf(const Rect& r);

// Whether windows of this visual carry their own alpha.
bool hasAlpha(Display* d, Visual* visual);

// The background and the filter's windows, bottom to top, drawn into the
// canvas picture one strip of rows at a time, each strip whole before the
// next: the strips can then be read back while later ones are drawn. Holds
// the server's regions and pictures for the windows until it ends; the
// background is the borrowed `wallpaper` picture of the root's size, or
// black when there is none.
class Composition {
 public:
  Composition(Display* d, ::Picture target, IntRect area, const ContentFilter& filter, const std::vector<Layer>& layers,
              ::Picture wallpaper);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  // Canvas rows [top, bottom).
  void draw(int top, int bottom);

  struct Drawn {
    XserverRegion shape = None;  // in canvas coordinates
    Pixmap content = None;
    ::Picture source = None;
    int dx = 0, dy = 0, width = 0, height = 0;
    bool translucent = false;
  };

  Display* d_;
  ::Picture target_;
  IntRect area_;
  XserverRegion bare_ = None;
  ::Picture wallpaper_ = None;
  std::vector<Drawn> drawn_;
};

}  // namespace vellora::x11::capture
