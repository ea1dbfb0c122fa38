#include "platform/x11/X11Ui.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11Gtk.h"
#include "platform/x11/X11Screens.h"
#include "platform/x11/X11UiPaint.h"

namespace vellora::x11 {

namespace {

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

Appearance themeAppearance() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return Appearance::light;
  gboolean preferDark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  bool dark = preferDark || (theme && lowered(theme).find("dark") != std::string::npos);
  g_free(theme);
  return dark ? Appearance::dark : Appearance::light;
}

ImageRef imageOf(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return nullptr;
  int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  auto image = std::make_shared<Image>(w, h);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const guchar* p = data + std::size_t(r) * stride + std::size_t(c) * channels;
      int a = alpha ? p[3] : 255;
      std::uint8_t* q = image->at(c, r);
      for (int k = 0; k < 3; ++k) q[k] = std::uint8_t((p[k] * a + 127) / 255);
      q[3] = std::uint8_t(a);
    }
  }
  return image;
}

bool isVector(const std::string& file) {
  auto endsWith = [&](const char* end) {
    std::size_t n = std::strlen(end);
    return file.size() >= n && lowered(file.substr(file.size() - n)) == end;
  };
  return endsWith(".svg") || endsWith(".svgz");
}

// A vector icon drawn into pixels by gdk-pixbuf's thumbnailer, a process of
// its own: the SVG loader would otherwise map librsvg into the helper for
// good (about 7 MB resident, for one icon that is drawn once). Null when the
// thumbnailer is missing or fails.
GdkPixbuf* rasterisedElsewhere(const std::string& file, int pixels) {
  std::string size = std::to_string(pixels);
  GError* error = nullptr;
  GSubprocess* child =
      g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error,
                       "gdk-pixbuf-thumbnailer", "-s", size.c_str(), file.c_str(), "/dev/stdout", nullptr);
  GBytes* png = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (child && g_subprocess_communicate(child, nullptr, nullptr, &png, nullptr, &error) &&
      g_subprocess_get_if_exited(child) && g_subprocess_get_exit_status(child) == 0 && png) {
    // PNG is built into gdk-pixbuf: reading it loads no module.
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr)) {
      gsize length = 0;
      auto* data = static_cast<const guchar*>(g_bytes_get_data(png, &length));
      if (gdk_pixbuf_loader_write(loader, data, length, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
      } else {
        gdk_pixbuf_loader_close(loader, nullptr);
      }
      g_object_unref(loader);
    }
  }
  if (png) g_bytes_unref(png);
  if (child) g_object_unref(child);
  g_clear_error(&error);
  return pixbuf;
}

// Whether two pictures show the same: every value alike, masks by what
// they hold, images by identity (an image is never changed once made).
bool samePicture(const Layer& a, const Layer& b) {
  if (!(a.bounds == b.bounds && a.position == b.position && a.rotation == b.rotation && a.scale == b.scale &&
        a.opacity == b.opacity && a.hidden == b.hidden && a.background == b.background &&
        a.cornerRadius == b.cornerRadius && a.masksToBounds == b.masksToBounds && a.contents == b.contents &&
        a.contentsCenter == b.contentsCenter && a.magnificationFilter == b.magnificationFilter &&
        a.gradient == b.gradient && a.text == b.text && a.control == b.control && a.rasterScale == b.rasterScale &&
        a.stamp == b.stamp && a.sublayers.size() == b.sublayers.size() && bool(a.mask) == bool(b.mask)))
    return false;
  if (a.mask && a.mask != b.mask && !samePicture(*a.mask, *b.mask)) return false;
  for (std::size_t i = 0; i < a.sublayers.size(); ++i)
    if (!samePicture(a.sublayers[i], b.sublayers[i])) return false;
  return true;
}

// GtkButton brings the theme's padding and minimum size; a control is
// exactly the rectangle the picture gives it.
const char* controlCss = "button.vellora-control { min-width: 0; min-height: 0; padding: 0; margin: 0; border: 0; }";

}  // namespace

PangoFontDescription* fontDescription(const Font& font) {
  PangoFontDescription* description = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gchar* name = nullptr;
    g_object_get(settings, "gtk-font-name", &name, nullptr);
    if (name) description = pango_font_description_from_string(name);
    g_free(name);
  }
  if (!description) description = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
  pango_font_description_set_weight(description, static_cast<PangoWeight>(font.weight));
  return description;
}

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
  X11Panel(X11Ui::State& ui, View& view, const PanelStyle& style) : ui_(ui), view_(view), style_(style) {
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

  ~X11Panel() override {
    attach(view_, nullptr);
    std::erase(ui_.panels, this);
    stopFrames();
    if (window_) gtk_widget_destroy(window_);
    if (buffer_) cairo_surface_destroy(buffer_);
  }

  std::uint32_t number() override {
    if (!window_) return 0;
    GdkWindow* g = gtk_widget_get_window(window_);
    return g ? std::uint32_t(GDK_WINDOW_XID(g)) : 0;
  }

  Rect frame() override { return frame_; }

  void setFrame(const Rect& frame) override {
    // The overlay places its panels again on every tick of its follow
    // timer; a panel already there asks the X server nothing (converting
    // the frame alone would read the screens). A change of the main screen
    // changes the frame too: it is given from the main screen's bottom.
    if (window_ && frame == frame_) return;
    // The picture depends on the size alone; the X server moves the pixels.
    bool resized = std::lround(frame.width) != std::lround(frame_.width) ||
                   std::lround(frame.height) != std::lround(frame_.height);
    frame_ = frame;
    applyGeometry();
    if (resized) setNeedsDisplay();
  }

  double alpha() override { return alpha_; }

  void animateAlpha(double alpha, double seconds) override {
    alphaFrom_ = alpha_;
    alphaTo_ = std::clamp(alpha, 0.0, 1.0);
    alphaStart_ = monotonic();
    alphaSeconds_ = seconds;
    if (!(seconds > 0)) alpha_ = alphaTo_;
    setNeedsDisplay();
    startFrames();
  }

  void orderFront() override {
    onScreen_ = true;
    if (!window_) return;
    gtk_widget_show(window_);
    // Showing resets the input shape; a click-through panel must stay one.
    applyMouse();
    if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_raise(g);
    setNeedsDisplay();
    startFrames();
  }

  void orderOut() override {
    onScreen_ = false;
    stopFrames();
    if (!window_) return;
    gtk_widget_hide(window_);
    // Gone from the screen when this returns, not when GDK next flushes: the
    // helper may end right after, and the person must not be left a frame.
    gdk_display_sync(gtk_widget_get_display(window_));
  }

  bool isOnScreen() override { return onScreen_; }

  void orderAbove(std::uint32_t window) override {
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

  void setLevel(int level) override { style_.level = level; }

  void setIgnoresMouse(bool ignores) override {
    style_.ignoresMouse = ignores;
    applyMouse();
  }

  void setNeedsDisplay() override {
    stale_ = true;
    if (window_ && onScreen_) gtk_widget_queue_draw(window_);
    if (view_.isAnimating()) startFrames();
  }

  void viewNeedsDisplay() override { setNeedsDisplay(); }

  void appearanceChanged(Appearance appearance) { view_.appearanceChanged(appearance); }

  // For measurements.
  unsigned long framesDrawn() const { return framesDrawn_; }

 private:
  static bool directlyAbove(Display* d, Window root, Window ours, Window sibling) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, root, &r, &parent, &children, &count) || !children) return false;
    bool above = false;
    for (unsigned i = 0; i + 1 < count; ++i)  // bottom to top
      if (children[i] == sibling) above = children[i + 1] == ours;
    XFree(children);
    return above;
  }

  void applyGeometry() {
    if (!window_) return;
    int w = std::max(1, int(std::lround(frame_.width))), h = std::max(1, int(std::lround(frame_.height)));
    int x = int(std::lround(frame_.x)), y = int(std::lround(ui_.mainHeight() - frame_.maxY()));
    gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_move_resize(g, x, y, w, h);
  }

  void applyMouse() {
    if (!window_) return;
    cairo_region_t* none = style_.ignoresMouse ? cairo_region_create() : nullptr;
    gtk_widget_input_shape_combine_region(window_, none);
    if (none) cairo_region_destroy(none);
  }

  void startFrames() {
    if (frameTimer_ || !window_ || !onScreen_) return;
    frameTimer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1000 / X11Ui::framesPerSecond,
        +[](gpointer self) -> gboolean { return static_cast<X11Panel*>(self)->tick(); }, this, nullptr);
  }

  void stopFrames() {
    if (frameTimer_) g_source_remove(frameTimer_);
    frameTimer_ = 0;
  }

  gboolean tick() {
    bool fading = alpha_ != alphaTo_;
    if (!onScreen_ || (!fading && !view_.isAnimating())) {
      frameTimer_ = 0;
      return G_SOURCE_REMOVE;
    }
    int w = gtk_widget_get_allocated_width(window_), h = gtk_widget_get_allocated_height(window_);
    if (fading || !fits(w, h)) {
      // Every pixel changes (or the size did): drawn whole when GTK draws.
      stale_ = true;
      gtk_widget_queue_draw(window_);
    } else {
      // Drawn now, and only what changed goes to the X server; a view that
      // animates may hold still for a while (the pill between its sweeps),
      // and a frame like the last one costs nothing.
      Layer picture = view_.picture({double(w), double(h)});
      if (!stale_ && drawnAlpha_ == alpha_ && shown_ && samePicture(*shown_, picture)) return G_SOURCE_CONTINUE;
      render(w, h, std::move(picture));
      gtk_widget_queue_draw_region(window_, painter_.damage());
    }
    return G_SOURCE_CONTINUE;
  }

  bool fits(int w, int h) const {
    return buffer_ && w > 0 && h > 0 && cairo_image_surface_get_width(buffer_) == w &&
           cairo_image_surface_get_height(buffer_) == h;
  }

  void render(int w, int h) { render(w, h, view_.picture({double(w), double(h)})); }

  void render(int w, int h, Layer picture) {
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

  void updateAlpha() {
    if (alpha_ == alphaTo_) return;
    double f = alphaSeconds_ > 0 ? (monotonic() - alphaStart_) / alphaSeconds_ : 1;
    alpha_ = f >= 1 ? alphaTo_ : alphaFrom_ + (alphaTo_ - alphaFrom_) * std::clamp(f, 0.0, 1.0);
  }

  void draw(cairo_t* cr) {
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
  void syncControls() {
    std::map<std::string, bool> seen;
    for (const auto& placed : painter_.controls()) {
      const std::string& id = placed.control.id;
      seen[id] = true;
      auto it = buttons_.find(id);
      if (it == buttons_.end()) it = buttons_.emplace(id, makeButton(id)).first;
      GtkWidget* b = it->second;
      int x = int(std::lround(placed.frame.x)), y = int(std::lround(placed.frame.y));
      int bw = std::max(1, int(std::lround(placed.frame.width))),
          bh = std::max(1, int(std::lround(placed.frame.height)));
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

  struct ButtonLink {
    X11Panel* panel;
    std::string id;
  };

  GtkWidget* makeButton(const std::string& id) {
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
  cairo_surface_t* buffer_ = nullptr;  // the last frame drawn
  bool stale_ = true;                  // the view changed since
  double drawnAlpha_ = -1;             // the alpha it was faded to
  std::optional<Layer> shown_;         // the picture it shows
  unsigned long framesDrawn_ = 0;
};

bool X11Ui::State::start() {
  if (started) return hasDisplay;
  started = true;
  hasDisplay = startGtk();
  if (!hasDisplay) return false;
  css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, controlCss, -1, nullptr);
  appearance = themeAppearance();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    auto changed = +[](GObject*, GParamSpec*, gpointer self) { static_cast<State*>(self)->appearanceMayHaveChanged(); };
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(changed), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this);
  }
  return true;
}

void X11Ui::State::appearanceMayHaveChanged() {
  Appearance now = themeAppearance();
  if (now == appearance) return;
  appearance = now;
  for (X11Panel* panel : panels) panel->appearanceChanged(now);
}

X11Ui::X11Ui(X11Context& context) : state_(std::make_shared<State>(context)) {}

X11Ui::~X11Ui() {
  if (state_->started && state_->hasDisplay)
    if (GtkSettings* settings = gtk_settings_get_default())
      g_signal_handlers_disconnect_by_data(settings, state_.get());
}

std::unique_ptr<Panel> X11Ui::makePanel(View& content, const PanelStyle& style) {
  state_->start();
  return std::make_unique<X11Panel>(*state_, content, style);
}

Size X11Ui::measureText(const std::string& text, const Font& font) {
  state_->start();
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* description = fontDescription(font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  pango_layout_set_text(layout, text.c_str(), -1);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  g_object_unref(context);
  return {double(logical.width) / PANGO_SCALE, double(logical.height) / PANGO_SCALE};
}

ImageRef X11Ui::loadIcon(const std::string& pathOrName, int pixels) {
  if (pathOrName.empty() || pixels <= 0) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  std::string file = pathOrName;
  GtkIconInfo* info = nullptr;
  if (pathOrName.front() != '/') {
    if (!state_->start()) return nullptr;
    // A desktop entry names its icon in the icon theme.
    info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), pathOrName.c_str(), pixels,
                                      GTK_ICON_LOOKUP_FORCE_SIZE);
    if (!info) return nullptr;
    const gchar* found = gtk_icon_info_get_filename(info);
    file = found ? found : "";
  }
  if (!file.empty() && isVector(file)) pixbuf = rasterisedElsewhere(file, pixels);
  if (!pixbuf && info)
    pixbuf = gtk_icon_info_load_icon(info, nullptr);
  else if (!pixbuf)
    pixbuf = gdk_pixbuf_new_from_file_at_scale(file.c_str(), pixels, pixels, TRUE, nullptr);
  if (info) g_object_unref(info);
  ImageRef image = imageOf(pixbuf);
  if (pixbuf) g_object_unref(pixbuf);
  return image;
}

Appearance X11Ui::appearance() {
  state_->start();
  return state_->appearance;
}

}  // namespace vellora::x11
