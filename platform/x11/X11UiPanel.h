// One panel of the helper: a GTK popup window with an RGBA visual whose
// picture the layer painter composites into a buffer shared with the X
// server, redrawn at a steady rate while its view animates and copied
// straight into the window, only what changed; and the state
// every panel of one Ui shares (the screens, the display, the controls'
// style). Private to X11Ui*.cpp; main thread only.
#pragma once

#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/X11Screens.h"
#include "platform/x11/X11Ui.h"
#include "platform/x11/X11UiPaint.h"

namespace vellora::x11 {

class X11Panel;

struct X11Ui::State {
  X11Context& context;
  X11Screens screens;
  bool started = false;
  bool hasDisplay = false;
  Appearance appearance = Appearance::light;
  std::vector<X11Panel*> panels;
  GtkCssProvider* css = nullptr;

  explicit State(X11Context& c) : context(c), screens(c) {}
  ~State() {
    if (css) g_object_unref(css);
  }
  bool start();
  void appearanceMayHaveChanged();
  // Screen coordinates (y up) to X root coordinates (y down) and back.
  double mainHeight() {
    auto list = screens.screens();
    if (!list.empty()) return list.front().frame.height;
    return hasDisplay ? gdk_window_get_height(gdk_get_default_root_window()) : 0;
  }
};

class X11Panel final : public Panel, public ViewHost {
 public:
  X11Panel(X11Ui::State& ui, View& view, const PanelStyle& style);
  ~X11Panel() override;
  std::uint32_t number() override;
  Rect frame() override { return frame_; }
  void setFrame(const Rect& frame) override;
  double alpha() override { return alpha_; }
  void animateAlpha(double alpha, double seconds) override;
  void orderFront() override;
  void orderOut() override;
  bool isOnScreen() override { return onScreen_; }
  void orderAbove(std::uint32_t window) override;
  void setLevel(int level) override { style_.level = level; }
  void setIgnoresMouse(bool ignores) override;
  void setNeedsDisplay() override;
  void viewNeedsDisplay() override { setNeedsDisplay(); }
  void appearanceChanged(Appearance appearance) { view_.appearanceChanged(appearance); }

  // For measurements.
  unsigned long framesDrawn() const { return framesDrawn_; }

 private:
  static bool directlyAbove(Display* d, Window root, Window ours, Window sibling);
  void applyGeometry();
  void applyMouse();
  void startFrames();
  void stopFrames();
  gboolean tick();
  bool fits(int w, int h) const;
  void render(int w, int h) { render(w, h, view_.picture({double(w), double(h)})); }
  void render(int w, int h, Layer picture);
  void updateAlpha();
  void draw(cairo_t* cr);
  // Copies the buffer's pixels in `region` (all of them when null) straight
  // into the window, outside GTK's drawing.
  void present(const cairo_region_t* region);

  // Makes the picture's controls real buttons at the places it gave them.
  void syncControls();

  struct ButtonLink {
    X11Panel* panel;
    std::string id;
  };

  GtkWidget* makeButton(const std::string& id);

  X11Ui::State& ui_;
  View& view_;
  PanelStyle style_;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  std::map<std::string, GtkWidget*> buttons_;
  Rect frame_{0, 0, 100, 100};
  double alpha_ = 0, alphaFrom_ = 0, alphaTo_ = 0, alphaStart_ = 0, alphaSeconds_ = 0;
  bool onScreen_ = false;
  guint frameTimer_ = 0;
  LayerPainter painter_;
  cairo_surface_t* buffer_ = nullptr;         // the last frame drawn
  cairo_surface_t* windowSurface_ = nullptr;  // the window itself, for present()
  bool stale_ = true;                         // the view changed since
  double drawnAlpha_ = -1;                    // the alpha it was faded to
  std::optional<Layer> shown_;                // the picture it shows
  unsigned long framesDrawn_ = 0;
};

}  // namespace vellora::x11
