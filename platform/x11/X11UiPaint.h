// Composites a view's layer tree with Cairo into a client-side ARGB surface,
// and reports where the tree's controls ended up. Keeps the surfaces it made
// from images and masks between frames, so a frame that only moves layers
// converts nothing. Main thread only (Pango layouts come from GTK's font
// map); painting never fails: a part it cannot draw is left out.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Ui.h"

namespace vellora::x11 {

// The desktop's interface font at the layer font's size and weight.
PangoFontDescription* fontDescription(const Font& font);

// Whether two pictures show the same: every value alike, masks by what
// they hold, images by identity (an image is never changed once made).
bool samePicture(const Layer& a, const Layer& b);

class LayerPainter {
 public:
  struct PlacedControl {
    Control control;
    Rect frame;  // view pixels, origin at the top left
  };

  LayerPainter();
  ~LayerPainter();
  LayerPainter(const LayerPainter&) = delete;
  LayerPainter& operator=(const LayerPainter&) = delete;

  // Clears `target` and paints the tree of a view `size` big into it,
  // one pixel per point, the layer tree's y axis pointing up.
  void paint(cairo_surface_t* target, const Layer& root, Size size);
  // Like paint, for a target that holds the frame this painter last drew
  // into it and nothing else since: while the stamps of the root's leading
  // children hold, only the pixels the other children can reach (this frame
  // or the last) are drawn again; a root without stamped children has only
  // the pixels of the layers that differ from the last frame's drawn again.
  // damage() says which.
  void update(cairo_surface_t* target, const Layer& root, Size size);
  const cairo_region_t* damage() const { return damage_; }
  const std::vector<PlacedControl>& controls() const { return controls_; }
  // Off, every image is composited over its whole square and every layer
  // over what lies below, even where that changes no pixel: the plain
  // paint the shortcuts must match exactly.
  void setShortcuts(bool on) { shortcuts_ = on; }

 private:
  struct Cached;
  void drawLayer(cairo_t* cr, const Layer& layer, double alpha);
  void drawOwn(cairo_t* cr, const Layer& layer, double alpha);
  void drawImage(cairo_t* cr, const Layer& layer, double alpha);
  void drawText(cairo_t* cr, const Layer& layer, double alpha);
  void drawMasked(cairo_t* cr, const Layer& layer, double alpha);
  void drawTransposed(cairo_t* cr, const Layer& layer, double alpha, const cairo_rectangle_int_t& piece);
  cairo_surface_t* surfaceOf(const ImageRef& image);
  // The image's visible hull grown by `reach` image pixels (empty when it
  // shows nothing), for an image surfaceOf has made.
  const std::vector<Point>& visibleReach(const ImageRef& image, double reach);
  bool clipToVisible(cairo_t* cr, const ImageRef& image, cairo_filter_t filter, double shrink);
  cairo_surface_t* maskSurface(cairo_t* cr, const Layer& layer, int& x, int& y);
  bool maskCover(const Layer& layer, std::vector<Rect>& rects);
  void addCoverage(cairo_t* cr, const Layer& layer, cairo_region_t* region);
  // The device pixels a layer and its children can draw on (conservatively),
  // and those where two versions of a tree can differ.
  void addExtent(cairo_t* cr, const Layer& layer, cairo_region_t* region);
  void addChanged(cairo_t* cr, const Layer& was, const Layer& now, cairo_region_t* region);
  // Clears `within` (everything when null) and paints the tree there.
  void paintWithin(cairo_surface_t* target, const Layer& root, Size size, const cairo_region_t* within);
  void forgetCaches();
  void applyMask(cairo_t* cr, const Layer& layer);
  // The paths the painter composites itself (X11UiPaintDirect.cpp): a
  // reduced-resolution layer's picture scaled back up, and a masked band of
  // images sampled by their nearest pixel. False when the layer, the target
  // or the clip is not one they draw, and nothing drawn.
  bool magnifyDirect(cairo_t* cr, cairo_surface_t* small, double scale, int x0, int y0, bool replace);
  bool drawBandDirect(cairo_t* cr, const Layer& layer, double alpha, const cairo_region_t* band);

  std::map<const Image*, std::unique_ptr<Cached>> images_;
  std::map<std::string, std::unique_ptr<Cached>> masks_;
  std::vector<PlacedControl> controls_;
  std::vector<std::uint32_t> scratch_;
  PangoContext* pango_ = nullptr;
  bool shortcuts_ = true;
  // The layer drawn first onto cleared pixels, which it may replace rather
  // than blend with.
  const Layer* ontoClear_ = nullptr;
  unsigned frame_ = 0;
  // A stamped layer drawn at a reduced resolution, kept while its stamp is
  // shown: the picture and where it goes.
  struct Raster {
    std::uint64_t stamp;
    std::array<double, 6> matrix;
    std::array<double, 5> box;  // device x0, y0, x1, y1, and the scale
    cairo_surface_t* surface;
    unsigned lastUsed;
  };
  std::vector<Raster> rasters_;
  // What update() keeps between frames: the stamps and size it drew, the
  // pixels the unstamped children could reach, and the target.
  std::vector<std::uint64_t> lastKey_;
  cairo_region_t* reach_ = nullptr;
  cairo_region_t* damage_ = nullptr;
  cairo_surface_t* lastTarget_ = nullptr;
  // The unstamped tree update() last drew whole into lastTarget_.
  std::optional<Layer> lastTree_;
};

}  // namespace vellora::x11
