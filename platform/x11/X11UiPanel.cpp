#include "platform/x11/X11UiPanel.h"

#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vellora::x11 {

namespace {

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

X11Panel::X11Panel(X11Ui::State& ui, View& view, const PanelStyle& style) : ui_(ui), view_(view), style_(style) {
  attach(view_, this);
  ui_.panels.push_back(this);
  if (!ui_.hasDisplay) return;
  window_ = gtk_window_new(GTK_WINDOW_POPUP);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_widget_set_app_paintable(window_, TRUE);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
    gtk_widget_set_visual(window_, rgba);
  fixed_ = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window_), fixed_);
  gtk_widget_show(fixed_);
  g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                     static_cast<X11Panel*>(self)->draw(cr);
                     return FALSE;  // the controls draw next (they paint nothing)
                   }),
                   this);
  applyGeometry();
  gtk_widget_realize(window_);
  applyMouse();
}

X11Panel::~X11Panel() {
  attach(view_, nullptr);
  std::erase(ui_.panels, this);
  stopFrames();
  // Its picture on the window goes with the window: freed first.
  if (windowSurface_) cairo_surface_destroy(windowSurface_);
  if (window_) gtk_widget_destroy(window_);
  if (buffer_) cairo_surface_destroy(buffer_);
}

std::uint32_t X11Panel::number() {
  if (!window_) return 0;
  GdkWindow* g = gtk_widget_get_window(window_);
  return g ? std::uint32_t(GDK_WINDOW_XID(g)) : 0;
}

void X11Panel::setFrame(const Rect& frame) {
  // The overlay places its panels again on every tick of its follow
  // timer; a panel already there asks the X server nothing (converting
  // the frame alone would read the screens). A change of the main screen
  // changes the frame too: it is given from the main screen's bottom.
  if (window_ && frame == frame_) return;
  // The picture depends on the size alone; the X server moves the pixels.
  bool resized =
      std::lround(frame.width) != std::lround(frame_.width) || std::lround(frame.height) != std::lround(frame_.height);
  frame_ = frame;
  applyGeometry();
  if (resized) setNeedsDisplay();
}

void X11Panel::animateAlpha(double alpha, double seconds) {
  alphaFrom_ = alpha_;
  alphaTo_ = std::clamp(alpha, 0.0, 1.0);
  alphaStart_ = monotonic();
  alphaSeconds_ = seconds;
  if (!(seconds > 0)) alpha_ = alphaTo_;
  setNeedsDisplay();
  startFrames();
}

void X11Panel::orderFront() {
  onScreen_ = true;
  if (!window_) return;
  gtk_widget_show(window_);
  // Showing resets the input shape; a click-through panel must stay one.
  applyMouse();
  if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_raise(g);
  setNeedsDisplay();
  startFrames();
}

void X11Panel::orderOut() {
  onScreen_ = false;
  stopFrames();
  if (!window_) return;
  gtk_widget_hide(window_);
  // Gone from the screen when this returns, not when GDK next flushes: the
  // helper may end right after, and the person must not be left a frame.
  gdk_display_sync(gtk_widget_get_display(window_));
}

void X11Panel::orderAbove(std::uint32_t window) {
  if (!window_ || !window) return;
  GdkWindow* g = gtk_widget_get_window(window_);
  if (!g) return;
  GdkDisplay* gd = gdk_window_get_display(g);
  Display* d = GDK_DISPLAY_XDISPLAY(gd);
  Window ours = GDK_WINDOW_XID(g);
  gdk_x11_display_error_trap_push(gd);
  // Stacking happens among the root's children: a managed window sits in
  // its window manager's frame.
  Window root = DefaultRootWindow(d), sibling = window;
  for (int depth = 0; depth < 16; ++depth) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, sibling, &r, &parent, &children, &count)) {
      sibling = 0;
      break;
    }
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    sibling = parent;
  }
  if (sibling && sibling != ours && !directlyAbove(d, root, ours, sibling)) {
    XWindowChanges changes{};
    changes.sibling = sibling;
    changes.stack_mode = Above;
    XConfigureWindow(d, ours, CWSibling | CWStackMode, &changes);
  }
  gdk_x11_display_error_trap_pop_ignored(gd);
}

void X11Panel::setIgnoresMouse(bool ignores) {
  style_.ignoresMouse = ignores;
  applyMouse();
}

void X11Panel::setNeedsDisplay() {
  stale_ = true;
  if (window_ && onScreen_) gtk_widget_queue_draw(window_);
  if (view_.isAnimating()) startFrames();
}

bool X11Panel::directlyAbove(Display* d, Window root, Window ours, Window sibling) {
  Window r = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &count) || !children) return false;
  bool above = false;
  for (unsigned i = 0; i + 1 < count; ++i)  // bottom to top
    if (children[i] == sibling) above = children[i + 1] == ours;
  XFree(children);
  return above;
}

void X11Panel::applyGeometry() {
  if (!window_) return;
  int w = std::max(1, int(std::lround(frame_.width))), h = std::max(1, int(std::lround(frame_.height)));
  int x = int(std::lround(frame_.x)), y = int(std::lround(ui_.mainHeight() - frame_.maxY()));
  gtk_widget_set_size_request(window_, w, h);
  gtk_window_resize(GTK_WINDOW(window_), w, h);
  gtk_window_move(GTK_WINDOW(window_), x, y);
  if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_move_resize(g, x, y, w, h);
}

void X11Panel::applyMouse() {
  if (!window_) return;
  cairo_region_t* none = style_.ignoresMouse ? cairo_region_create() : nullptr;
  gtk_widget_input_shape_combine_region(window_, none);
  if (none) cairo_region_destroy(none);
}

void X11Panel::startFrames() {
  if (frameTimer_ || !window_ || !onScreen_) return;
  frameTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 1000 / X11Ui::framesPerSecond,
      +[](gpointer self) -> gboolean { return static_cast<X11Panel*>(self)->tick(); }, this, nullptr);
}

void X11Panel::stopFrames() {
  if (frameTimer_) g_source_remove(frameTimer_);
  frameTimer_ = 0;
}

gboolean X11Panel::tick() {
  bool fading = alpha_ != alphaTo_;
  if (!onScreen_ || (!fading && !view_.isAnimating())) {
    frameTimer_ = 0;
    return G_SOURCE_REMOVE;
  }
  int w = gtk_widget_get_allocated_width(window_), h = gtk_widget_get_allocated_height(window_);
  if (!fits(w, h) || !gtk_widget_get_mapped(window_)) {
    // A new size (or a window not shown yet): GTK draws it whole once it
    // has laid the window out.
    stale_ = true;
    gtk_widget_queue_draw(window_);
    return G_SOURCE_CONTINUE;
  }
  // Drawn now and handed to the window at once, only what changed; a view
  // that animates may hold still for a while (the pill between its
  // sweeps), and a frame like the last one costs nothing.
  updateAlpha();
  Layer picture = view_.picture({double(w), double(h)});
  if (!stale_ && drawnAlpha_ == alpha_ && shown_ && samePicture(*shown_, picture)) return G_SOURCE_CONTINUE;
  render(w, h, std::move(picture));
  // A faded frame was painted whole and says nothing of what changed (nor
  // does a painter that never drew over a frame); the first one drawn over
  // a faded frame reports all of it changed.
  const cairo_region_t* changed = painter_.damage();
  present(changed && drawnAlpha_ >= 1 ? changed : nullptr);
  return G_SOURCE_CONTINUE;
}

void X11Panel::present(const cairo_region_t* region) {
  GdkWindow* g = gtk_widget_get_window(window_);
  if (!g || !buffer_) return;
  int w = cairo_image_surface_get_width(buffer_), h = cairo_image_surface_get_height(buffer_);
  // GTK's own drawing would make a pixmap of the region's extents for each
  // frame (the whole window, for a line along its edge), clear all of it,
  // copy the frame in and then out again; the frame is already whole here.
  if (!windowSurface_) {
    windowSurface_ = cairo_xlib_surface_create(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g)), GDK_WINDOW_XID(g),
                                               gdk_x11_visual_get_xvisual(gdk_window_get_visual(g)), w, h);
  } else if (cairo_xlib_surface_get_width(windowSurface_) != w || cairo_xlib_surface_get_height(windowSurface_) != h) {
    cairo_xlib_surface_set_size(windowSurface_, w, h);
  }
  cairo_t* cr = cairo_create(windowSurface_);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, buffer_, 0, 0);
  // One copy per rectangle: the X server's damage of a copy clipped to
  // several rectangles is the copy's whole box, and a compositor would
  // compose the whole window again for a line along its edge.
  for (int i = 0, n = region ? cairo_region_num_rectangles(region) : 1; i < n; ++i) {
    if (region) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, i, &r);
      cairo_reset_clip(cr);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_clip(cr);
    }
    cairo_paint(cr);
  }
  cairo_destroy(cr);
  cairo_surface_flush(windowSurface_);
  gdk_display_flush(gdk_window_get_display(g));
}

bool X11Panel::fits(int w, int h) const {
  return buffer_ && w > 0 && h > 0 && cairo_image_surface_get_width(buffer_) == w &&
         cairo_image_surface_get_height(buffer_) == h;
}

void X11Panel::render(int w, int h, Layer picture) {
  if (!fits(w, h)) {
    if (buffer_) cairo_surface_destroy(buffer_);
    // Shared with the X server where it can be: the frame goes from here
    // to the server without another copy, and no pool of upload buffers
    // builds up beside it.
    buffer_ = nullptr;
    if (GdkWindow* g = gtk_widget_get_window(window_))
      buffer_ = gdk_window_create_similar_image_surface(g, CAIRO_FORMAT_ARGB32, w, h, 1);
    if (!buffer_ || cairo_surface_status(buffer_) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(buffer_) != CAIRO_SURFACE_TYPE_IMAGE) {
      if (buffer_) cairo_surface_destroy(buffer_);
      buffer_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    }
  }
  if (alpha_ >= 1) {
    painter_.update(buffer_, picture, {double(w), double(h)});
  } else {
    // Faded here rather than when handed to the X server, where it would
    // need an upload buffer of the window's size of its own.
    painter_.paint(buffer_, picture, {double(w), double(h)});
    cairo_t* fade = cairo_create(buffer_);
    cairo_set_operator(fade, CAIRO_OPERATOR_DEST_IN);
    cairo_set_source_rgba(fade, 0, 0, 0, std::max(alpha_, 0.0));
    cairo_paint(fade);
    cairo_destroy(fade);
    cairo_surface_flush(buffer_);
  }
  drawnAlpha_ = alpha_;
  shown_ = std::move(picture);
  ++framesDrawn_;
  stale_ = false;
  syncControls();
}

void X11Panel::updateAlpha() {
  if (alpha_ == alphaTo_) return;
  double f = alphaSeconds_ > 0 ? (monotonic() - alphaStart_) / alphaSeconds_ : 1;
  alpha_ = f >= 1 ? alphaTo_ : alphaFrom_ + (alphaTo_ - alphaFrom_) * std::clamp(f, 0.0, 1.0);
}

void X11Panel::draw(cairo_t* cr) {
  updateAlpha();
  int w = gtk_widget_get_allocated_width(window_), h = gtk_widget_get_allocated_height(window_);
  if (w <= 0 || h <= 0) return;
  if (stale_ || alpha_ != drawnAlpha_ || !fits(w, h)) render(w, h);
  // Every pixel GTK asks for is replaced (it clips to what it asks for).
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, buffer_, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (view_.isAnimating() || alpha_ != alphaTo_) startFrames();
}

// Makes the picture's controls real buttons at the places it gave them.
void X11Panel::syncControls() {
  std::map<std::string, bool> seen;
  for (const auto& placed : painter_.controls()) {
    const std::string& id = placed.control.id;
    seen[id] = true;
    auto it = buttons_.find(id);
    if (it == buttons_.end()) it = buttons_.emplace(id, makeButton(id)).first;
    GtkWidget* b = it->second;
    int x = int(std::lround(placed.frame.x)), y = int(std::lround(placed.frame.y));
    int bw = std::max(1, int(std::lround(placed.frame.width))), bh = std::max(1, int(std::lround(placed.frame.height)));
    int cx = 0, cy = 0;
    gtk_container_child_get(GTK_CONTAINER(fixed_), b, "x", &cx, "y", &cy, nullptr);
    if (cx != x || cy != y) gtk_fixed_move(GTK_FIXED(fixed_), b, x, y);
    int rw = 0, rh = 0;
    gtk_widget_get_size_request(b, &rw, &rh);
    if (rw != bw || rh != bh) gtk_widget_set_size_request(b, bw, bh);
    AtkObject* accessible = gtk_widget_get_accessible(b);
    const char* name = atk_object_get_name(accessible);
    if (!name || placed.control.name != name) atk_object_set_name(accessible, placed.control.name.c_str());
    gchar* tip = gtk_widget_get_tooltip_text(b);
    if (!tip || placed.control.toolTip != tip) gtk_widget_set_tooltip_text(b, placed.control.toolTip.c_str());
    g_free(tip);
  }
  for (auto it = buttons_.begin(); it != buttons_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    gtk_widget_destroy(it->second);
    it = buttons_.erase(it);
  }
}

GtkWidget* X11Panel::makeButton(const std::string& id) {
  GtkWidget* b = gtk_button_new();
  gtk_widget_set_can_focus(b, FALSE);
  gtk_widget_set_focus_on_click(b, FALSE);
  gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
  GtkStyleContext* style = gtk_widget_get_style_context(b);
  gtk_style_context_add_class(style, "vellora-control");
  if (ui_.css)
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(ui_.css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  auto* link = new ButtonLink{this, id};
  g_object_set_data_full(
      G_OBJECT(b), "vellora-link", link, +[](gpointer p) { delete static_cast<ButtonLink*>(p); });
  // The picture underneath is the button's look.
  g_signal_connect(b, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean { return TRUE; }), nullptr);
  // Pressed on the way down; the release must not press it again.
  g_signal_connect(b, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer l) -> gboolean {
                     if (e->type != GDK_BUTTON_PRESS || e->button != 1) return TRUE;
                     auto* link = static_cast<ButtonLink*>(l);
                     link->panel->view_.controlEvent(link->id, ControlEvent::mouseDown);
                     return TRUE;
                   }),
                   link);
  g_signal_connect(b, "button-release-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer) -> gboolean { return TRUE; }), nullptr);
  // Assistive technologies press it through its action, which clicks.
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkButton*, gpointer l) {
                     auto* link = static_cast<ButtonLink*>(l);
                     link->panel->view_.controlEvent(link->id, ControlEvent::accessibilityPress);
                   }),
                   link);
  g_signal_connect(b, "enter-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing*, gpointer l) -> gboolean {
                     auto* link = static_cast<ButtonLink*>(l);
                     link->panel->view_.controlEvent(link->id, ControlEvent::mouseEntered);
                     return FALSE;
                   }),
                   link);
  g_signal_connect(b, "leave-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing*, gpointer l) -> gboolean {
                     auto* link = static_cast<ButtonLink*>(l);
                     link->panel->view_.controlEvent(link->id, ControlEvent::mouseExited);
                     return FALSE;
                   }),
                   link);
  atk_object_set_role(gtk_widget_get_accessible(b), ATK_ROLE_PUSH_BUTTON);
  gtk_fixed_put(GTK_FIXED(fixed_), b, 0, 0);
  gtk_widget_show(b);
  return b;
}

}  // namespace vellora::x11
