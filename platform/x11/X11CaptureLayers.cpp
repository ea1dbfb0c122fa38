#include "platform/x11/X11CaptureLayers.h"

#include "platform/x11/X11WindowModel.h"

namespace vellora::x11::capture {

namespace {

// The screen's own description of a visual: no round trip.
Visual* visualOf(Display* d, xcb_visualid_t id) {
  for (int s = 0; s < ScreenCount(d); ++s) {
    Screen* screen = ScreenOfDisplay(d, s);
    for (int k = 0; k < screen->ndepths; ++k)
      for (int v = 0; v < screen->depths[k].nvisuals; ++v)
        if (screen->depths[k].visuals[v].visualid == id) return &screen->depths[k].visuals[v];
  }
  return nullptr;
}

}  // namespace

std::vector<Layer> layersOf(Display* d, const Rect& area) {
  std::vector<Layer> out;
  X11WindowModel::of(DisplayString(d)).read(d, [&](const WindowPicture& picture) {
    for (const auto& l : picture.layersIn(area)) {
      Visual* visual = visualOf(d, l.visual);
      if (!visual) continue;
      Layer layer;
      layer.window = l.window;
      layer.client = l.client;
      layer.pid = l.pid;
      layer.outer = l.outer;
      layer.border = l.border;
      layer.visual = visual;
      layer.depth = l.depth;
      out.push_back(layer);
    }
  });
  return out;
}

}  // namespace vellora::x11::capture
