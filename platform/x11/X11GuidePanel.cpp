#include "platform/x11/X11GuidePanel.h"

#include <gtk/gtk.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11/X11Gtk.h"

namespace vellora::x11 {

namespace {

constexpr double cardWidth = 484;
constexpr double dragImageSize = 48;

// The desktop theme's colours where it names them, the usual light ones
// otherwise.
struct Palette {
  GdkRGBA primary{0.18, 0.20, 0.21, 1};
  GdkRGBA blue{0.21, 0.52, 0.89, 1};
  GdkRGBA green{0.18, 0.76, 0.49, 1};
  GdkRGBA windowBackground{0.965, 0.961, 0.957, 1};
  GdkRGBA controlBackground{1, 1, 1, 1};

  explicit Palette(GtkWidget* widget) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    gtk_style_context_lookup_color(style, "theme_fg_color", &primary);
    gtk_style_context_lookup_color(style, "theme_selected_bg_color", &blue);
    gtk_style_context_lookup_color(style, "success_color", &green);
    gtk_style_context_lookup_color(style, "theme_bg_color", &windowBackground);
    gtk_style_context_lookup_color(style, "theme_base_color", &controlBackground);
  }

  GdkRGBA operator[](CardColor color) const {
    switch (color) {
      case CardColor::primary:
        return primary;
      case CardColor::secondary:
        return {primary.red, primary.green, primary.blue, primary.alpha * 0.55};
      case CardColor::tertiary:
        return {primary.red, primary.green, primary.blue, primary.alpha * 0.3};
      case CardColor::white:
        return {1, 1, 1, 1};
      case CardColor::blue:
        return blue;
      case CardColor::green:
        return green;
      case CardColor::windowBackground:
        return windowBackground;
      case CardColor::controlBackground:
        return controlBackground;
    }
    return primary;
  }
  GdkRGBA separator() const { return {primary.red, primary.green, primary.blue, 0.15}; }
};

int pangoWeight(CardWeight weight) {
  switch (weight) {
    case CardWeight::regular:
      return PANGO_WEIGHT_NORMAL;
    case CardWeight::medium:
      return PANGO_WEIGHT_MEDIUM;
    case CardWeight::semibold:
      return PANGO_WEIGHT_SEMIBOLD;
    case CardWeight::bold:
      return PANGO_WEIGHT_BOLD;
  }
  return PANGO_WEIGHT_NORMAL;
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::max(0.0, std::min(r, std::min(w, h) / 2));
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void setSource(cairo_t* cr, const GdkRGBA& c, double opacity = 1) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * opacity);
}

// The text of a node with its pieces' weights, at an absolute size so that
// a point of the card is a logical pixel whatever the font resolution.
void applyText(GtkLabel* label, const CardNode& node, const Palette& palette) {
  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();
  for (const CardRun& run : node.runs) {
    PangoAttribute* weight = pango_attr_weight_new(static_cast<PangoWeight>(pangoWeight(run.weight)));
    weight->start_index = static_cast<guint>(text.size());
    text += run.text;
    weight->end_index = static_cast<guint>(text.size());
    pango_attr_list_insert(attrs, weight);
  }
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(static_cast<int>(node.fontSize * PANGO_SCALE)));
  GdkRGBA c = palette[node.color];
  auto channel = [](double v) { return static_cast<guint16>(std::lround(v * 65535)); };
  pango_attr_list_insert(attrs, pango_attr_foreground_new(channel(c.red), channel(c.green), channel(c.blue)));
  pango_attr_list_insert(attrs, pango_attr_foreground_alpha_new(channel(c.alpha)));
  gtk_label_set_text(label, text.c_str());
  gtk_label_set_attributes(label, attrs);
  pango_attr_list_unref(attrs);
  gtk_label_set_line_wrap(label, node.wraps);
  gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
  gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_NONE);
  gtk_label_set_xalign(label, 0);
}

// The three symbols the card uses, drawn to fill a square of `size`.
void drawSymbol(cairo_t* cr, const std::string& name, double x, double y, double size, const GdkRGBA& colour,
                CardWeight weight) {
  setSource(cr, colour);
  double s = size;
  if (name == "arrowshape.up.fill") {
    double shaft = weight == CardWeight::bold ? 0.36 : 0.3;
    cairo_move_to(cr, x + s / 2, y + s * 0.08);
    cairo_line_to(cr, x + s * 0.92, y + s * 0.52);
    cairo_line_to(cr, x + s * (0.5 + shaft / 2), y + s * 0.52);
    cairo_line_to(cr, x + s * (0.5 + shaft / 2), y + s * 0.92);
    cairo_line_to(cr, x + s * (0.5 - shaft / 2), y + s * 0.92);
    cairo_line_to(cr, x + s * (0.5 - shaft / 2), y + s * 0.52);
    cairo_line_to(cr, x + s * 0.08, y + s * 0.52);
    cairo_close_path(cr);
    cairo_fill(cr);
  } else if (name == "line.3.horizontal") {
    cairo_set_line_width(cr, std::max(1.0, s * 0.1));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (double f : {0.25, 0.5, 0.75}) {
      cairo_move_to(cr, x + s * 0.12, y + s * f);
      cairo_line_to(cr, x + s * 0.88, y + s * f);
    }
    cairo_stroke(cr);
  } else if (name == "checkmark.circle.fill") {
    cairo_arc(cr, x + s / 2, y + s / 2, s * 0.46, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_set_line_width(cr, s * 0.09);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cr, x + s * 0.29, y + s * 0.52);
    cairo_line_to(cr, x + s * 0.44, y + s * 0.67);
    cairo_line_to(cr, x + s * 0.72, y + s * 0.36);
    cairo_stroke(cr);
  }
}

// The desktop's icon for a file (the generic one for its type when it has
// none of its own), or nullptr.
GdkPixbuf* fileIcon(const std::string& path, int pixels) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  GdkPixbuf* pixbuf = nullptr;
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  if (info) {
    if (GIcon* icon = g_file_info_get_icon(info)) {
      GtkIconInfo* found = gtk_icon_theme_lookup_by_gicon(theme, icon, pixels, GTK_ICON_LOOKUP_FORCE_SIZE);
      if (found) {
        pixbuf = gtk_icon_info_load_icon(found, nullptr);
        g_object_unref(found);
      }
    }
    g_object_unref(info);
  }
  g_object_unref(file);
  for (const char* generic : {"application-x-executable", "application-x-generic", "text-x-generic"}) {
    if (pixbuf) break;
    pixbuf = gtk_icon_theme_load_icon(theme, generic, pixels, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
  }
  return pixbuf;
}

// Paints an application icon stretched to a square, clipped to its corners;
// a plain rounded tile when the theme has no icon at all.
void paintIcon(cairo_t* cr, GdkPixbuf* pixbuf, double x, double y, double size, double radius, const Palette& p) {
  cairo_save(cr);
  roundedRect(cr, x, y, size, size, radius);
  cairo_clip(cr);
  if (pixbuf) {
    double sx = size / gdk_pixbuf_get_width(pixbuf), sy = size / gdk_pixbuf_get_height(pixbuf);
    cairo_translate(cr, x, y);
    cairo_scale(cr, sx, sy);
    gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
    cairo_paint(cr);
  } else {
    setSource(cr, p.blue);
    cairo_paint(cr);
  }
  cairo_restore(cr);
}

bool hasSpacer(const CardNode& node) {
  for (const auto& c : node.children)
    if (c.kind == CardNode::Kind::spacer) return true;
  return false;
}

GtkTargetList* uriTargets() {
  static const GtkTargetEntry uriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  return gtk_target_list_new(uriList, 1);
}

void setUri(GtkSelectionData* selection, gchar* uri) {
  gchar* uris[] = {uri, nullptr};
  gtk_selection_data_set_uris(selection, uris);
}

// Two cards that differ only in values are updated in place, so that a drag
// that has begun keeps its source widget.
bool sameShape(const CardNode& a, const CardNode& b) {
  if (a.kind != b.kind || a.children.size() != b.children.size()) return false;
  if (static_cast<bool>(a.drag) != static_cast<bool>(b.drag)) return false;
  if (a.drag && a.drag->identity != b.drag->identity) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!sameShape(a.children[i], b.children[i])) return false;
  return true;
}

class Panel;

// One node of the card as GTK widgets. Owned by its parent; addresses stay
// put, since signal handlers hold them.
struct Built {
  Panel* panel = nullptr;
  CardNode node;
  GtkWidget* outer = nullptr;  // what the parent packs
  GtkWidget* inner = nullptr;  // a stack's box, a button's label
  std::vector<std::unique_ptr<Built>> children;
  GdkPixbuf* icon = nullptr;
  std::string iconPath;
  bool pressed = false;
  double pressX = 0, pressY = 0;

  ~Built() {
    if (icon) g_object_unref(icon);
  }
};

class Panel final : public GuidePanel {
 public:
  Panel(Screens& screens, const Rect& contentRect, bool hasDisplay) : screens_(screens), frame_(contentRect) {
    if (!hasDisplay) return;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_stick(w);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
      gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_save(cr);
                       cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                       cairo_set_source_rgba(cr, 0, 0, 0, 0);
                       cairo_paint(cr);
                       cairo_restore(cr);
                       return FALSE;
                     }),
                     nullptr);
    gtk_window_set_default_size(w, static_cast<int>(contentRect.width), static_cast<int>(contentRect.height));
  }

  ~Panel() override {
    if (root_) release(*root_);
    if (window_) {
      gtk_widget_destroy(window_);
      g_object_unref(window_);
    }
  }

  void setContent(CardNode card) override {
    if (!window_) return;
    if (root_ && sameShape(root_->node, card)) {
      update(*root_, std::move(card));
      return;
    }
    if (root_) {
      // A drag in progress keeps its source widget alive past this card:
      // nothing may call back into the nodes about to go.
      release(*root_);
      gtk_widget_destroy(root_->outer);
    }
    root_ = build(std::move(card));
    gtk_container_add(GTK_CONTAINER(window_), root_->outer);
    gtk_widget_show_all(root_->outer);
  }

  Size fittingSize() override {
    if (!root_) return {cardWidth, frame_.height};
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height_for_width(root_->outer, static_cast<int>(cardWidth), &minimum, &natural);
    return {cardWidth, static_cast<double>(natural)};
  }

  Rect frame() override { return frame_; }

  void setFrame(const Rect& frame) override {
    frame_ = frame;
    if (!window_) return;
    place();
    gtk_widget_queue_draw(window_);
  }

  bool isVisible() override { return window_ && gtk_widget_get_visible(window_); }

  void orderFrontRegardless() override {
    if (!window_) return;
    place();
    gtk_widget_show(window_);
    if (GdkWindow* g = gtk_widget_get_window(window_)) gdk_window_raise(g);
  }

  void orderOut() override {
    if (window_) gtk_widget_hide(window_);
  }

  const Palette& palette() {
    if (!palette_) palette_ = std::make_unique<Palette>(window_);
    return *palette_;
  }

 private:
  // Screen coordinates have y up from the primary screen's bottom; X has y
  // down from the top of the root window.
  void place() {
    auto screens = screens_.screens();
    double height = screens.empty() ? gdk_window_get_height(gdk_get_default_root_window()) : screens[0].frame.height;
    int x = static_cast<int>(std::lround(frame_.x));
    int y = static_cast<int>(std::lround(height - frame_.maxY()));
    int w = std::max(1, static_cast<int>(std::lround(frame_.width)));
    int h = std::max(1, static_cast<int>(std::lround(frame_.height)));
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_widget_set_size_request(window_, w, h);
    gtk_window_resize(win, w, h);
    gtk_window_move(win, x, y);
  }

  std::unique_ptr<Built> build(CardNode node);
  static void release(Built& built) {
    g_signal_handlers_disconnect_matched(built.outer, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &built);
    for (auto& child : built.children) release(*child);
  }
  void update(Built& built, CardNode node);
  void applyStack(Built& built);
  static void connectDrag(Built& built);

  Screens& screens_;
  Rect frame_;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<Built> root_;
  std::unique_ptr<Palette> palette_;
};

gboolean drawStackBelow(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* b = static_cast<Built*>(data);
  const CardNode& n = b->node;
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  if (n.background) {
    roundedRect(cr, 0, 0, w, h, n.cornerRadius);
    setSource(cr, b->panel->palette()[*n.background], n.contentOpacity);
    cairo_fill(cr);
  }
  if (n.cornerRadius > 0) {
    roundedRect(cr, 0, 0, w, h, n.cornerRadius);
    cairo_clip(cr);
  }
  return FALSE;
}

// The outline goes over the content, so it shows while the content fades.
gboolean drawStackAbove(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* b = static_cast<Built*>(data);
  if (!b->node.outlined) return FALSE;
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  roundedRect(cr, 0.5, 0.5, w - 1, h - 1, std::max(0.0, b->node.cornerRadius - 0.5));
  setSource(cr, b->panel->palette().separator());
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  return FALSE;
}

gboolean drawLeaf(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* b = static_cast<Built*>(data);
  const CardNode& n = b->node;
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  const Palette& p = b->panel->palette();
  if (n.kind == CardNode::Kind::symbol) {
    double s = n.fontSize;
    drawSymbol(cr, n.symbol, (w - s) / 2, (h - s) / 2, s, p[n.color], n.weight);
  } else if (n.kind == CardNode::Kind::appIcon) {
    if (b->iconPath != n.path || !b->icon) {
      if (b->icon) g_object_unref(b->icon);
      b->icon = fileIcon(n.path, static_cast<int>(std::ceil(n.size)));
      b->iconPath = n.path;
    }
    paintIcon(cr, b->icon, (w - n.size) / 2, (h - n.size) / 2, n.size, n.cornerRadius, p);
  }
  return FALSE;
}

void Panel::applyStack(Built& b) {
  const CardNode& n = b.node;
  gtk_widget_set_size_request(b.outer, n.width ? static_cast<int>(*n.width) : -1,
                              n.height ? static_cast<int>(*n.height) : -1);
  gtk_box_set_spacing(GTK_BOX(b.inner), static_cast<int>(n.spacing));
  gtk_widget_set_margin_top(b.inner, static_cast<int>(n.padding.top));
  gtk_widget_set_margin_start(b.inner, static_cast<int>(n.padding.left));
  gtk_widget_set_margin_bottom(b.inner, static_cast<int>(n.padding.bottom));
  gtk_widget_set_margin_end(b.inner, static_cast<int>(n.padding.right));
  gtk_widget_set_opacity(b.inner, n.contentOpacity);
  if (!n.accessibilityLabel.empty()) {
    AtkObject* accessible = gtk_widget_get_accessible(b.outer);
    atk_object_set_name(accessible, n.accessibilityLabel.c_str());
    atk_object_set_role(accessible, ATK_ROLE_PANEL);
    // The children say nothing the label does not.
    for (auto& child : b.children)
      atk_object_set_role(gtk_widget_get_accessible(child->outer), ATK_ROLE_REDUNDANT_OBJECT);
  }
  gtk_widget_queue_draw(b.outer);
}

std::unique_ptr<Built> Panel::build(CardNode node) {
  auto b = std::make_unique<Built>();
  b->panel = this;
  b->node = std::move(node);
  const CardNode& n = b->node;
  Built* raw = b.get();
  switch (n.kind) {
    case CardNode::Kind::column:
    case CardNode::Kind::row: {
      bool row = n.kind == CardNode::Kind::row;
      b->outer = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(b->outer), FALSE);
      b->inner = gtk_box_new(row ? GTK_ORIENTATION_HORIZONTAL : GTK_ORIENTATION_VERTICAL, 0);
      gtk_container_add(GTK_CONTAINER(b->outer), b->inner);
      for (const CardNode& childNode : n.children) {
        auto child = build(childNode);
        GtkWidget* cw = child->outer;
        if (row) {
          gtk_widget_set_valign(cw, GTK_ALIGN_CENTER);
          if (childNode.kind == CardNode::Kind::spacer) gtk_widget_set_hexpand(cw, TRUE);
        } else {
          bool fills = (childNode.kind == CardNode::Kind::text && childNode.wraps) ||
                       (childNode.kind == CardNode::Kind::row && hasSpacer(childNode));
          gtk_widget_set_halign(cw, fills ? GTK_ALIGN_FILL : GTK_ALIGN_START);
        }
        gtk_box_pack_start(GTK_BOX(b->inner), cw, FALSE, TRUE, 0);
        b->children.push_back(std::move(child));
      }
      g_signal_connect(b->outer, "draw", G_CALLBACK(drawStackBelow), raw);
      g_signal_connect_after(b->outer, "draw", G_CALLBACK(drawStackAbove), raw);
      applyStack(*b);
      if (n.drag) connectDrag(*b);
      break;
    }
    case CardNode::Kind::text:
      b->outer = gtk_label_new("");
      applyText(GTK_LABEL(b->outer), n, palette());
      break;
    case CardNode::Kind::pushButton:
    case CardNode::Kind::prominentButton: {
      b->outer = gtk_button_new();
      b->inner = gtk_label_new("");
      gtk_container_add(GTK_CONTAINER(b->outer), b->inner);
      applyText(GTK_LABEL(b->inner), n, palette());
      gtk_widget_set_can_focus(b->outer, FALSE);
      if (n.kind == CardNode::Kind::prominentButton) {
        gtk_button_set_relief(GTK_BUTTON(b->outer), GTK_RELIEF_NONE);
        GdkRGBA c = palette()[n.background.value_or(CardColor::blue)];
        char css[512];
        g_snprintf(css, sizeof css,
                   "button { background-image: none; background-color: rgba(%d,%d,%d,%.3f); border: none; "
                   "box-shadow: none; border-radius: %dpx; padding: %dpx %dpx %dpx %dpx; min-height: 0; "
                   "min-width: 0; }",
                   static_cast<int>(c.red * 255), static_cast<int>(c.green * 255), static_cast<int>(c.blue * 255),
                   c.alpha, static_cast<int>(n.cornerRadius), static_cast<int>(n.padding.top),
                   static_cast<int>(n.padding.right), static_cast<int>(n.padding.bottom),
                   static_cast<int>(n.padding.left));
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(b->outer), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
      }
      g_signal_connect(b->outer, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         // The action may end the guide and with it this panel.
                         auto action = static_cast<Built*>(data)->node.action;
                         if (action) action();
                       }),
                       raw);
      break;
    }
    case CardNode::Kind::spacer:
      b->outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_size_request(b->outer, static_cast<int>(n.minLength), -1);
      break;
    case CardNode::Kind::symbol:
    case CardNode::Kind::appIcon: {
      b->outer = gtk_drawing_area_new();
      double w = n.kind == CardNode::Kind::appIcon ? n.size : n.boxWidth.value_or(n.fontSize);
      double h = n.kind == CardNode::Kind::appIcon ? n.size : n.fontSize;
      gtk_widget_set_size_request(b->outer, static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
      g_signal_connect(b->outer, "draw", G_CALLBACK(drawLeaf), raw);
      break;
    }
  }
  return b;
}

void Panel::update(Built& b, CardNode node) {
  // Each node keeps its whole subtree, as build() leaves it: the next card is
  // compared against it for its shape, drag sources included.
  for (std::size_t i = 0; i < b.children.size(); ++i) update(*b.children[i], node.children[i]);
  b.node = std::move(node);
  const CardNode& n = b.node;
  switch (n.kind) {
    case CardNode::Kind::column:
    case CardNode::Kind::row:
      applyStack(b);
      break;
    case CardNode::Kind::text:
      applyText(GTK_LABEL(b.outer), n, palette());
      break;
    case CardNode::Kind::pushButton:
    case CardNode::Kind::prominentButton:
      applyText(GTK_LABEL(b.inner), n, palette());
      break;
    case CardNode::Kind::spacer:
      gtk_widget_set_size_request(b.outer, static_cast<int>(n.minLength), -1);
      break;
    case CardNode::Kind::symbol:
    case CardNode::Kind::appIcon:
      gtk_widget_queue_draw(b.outer);
      break;
  }
}

// A press and a drag past the toolkit's threshold begins one drag of the
// node's file; a press alone does nothing.
void Panel::connectDrag(Built& b) {
  GtkWidget* box = b.outer;
  gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
  gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK |
                                 GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  Built* raw = &b;

  auto setCursor = +[](GtkWidget* widget, const char* name) {
    GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    if (!window) return;
    GdkCursor* cursor = name ? gdk_cursor_new_from_name(gtk_widget_get_display(widget), name) : nullptr;
    gdk_window_set_cursor(window, cursor);
    if (cursor) g_object_unref(cursor);
  };
  g_object_set_data(G_OBJECT(box), "vellora-set-cursor", reinterpret_cast<gpointer>(setCursor));
  g_signal_connect(box, "enter-notify-event", G_CALLBACK(+[](GtkWidget* w, GdkEventCrossing*, gpointer) -> gboolean {
                     auto set = reinterpret_cast<void (*)(GtkWidget*, const char*)>(
                         g_object_get_data(G_OBJECT(w), "vellora-set-cursor"));
                     set(w, "grab");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(box, "leave-notify-event", G_CALLBACK(+[](GtkWidget* w, GdkEventCrossing*, gpointer) -> gboolean {
                     auto set = reinterpret_cast<void (*)(GtkWidget*, const char*)>(
                         g_object_get_data(G_OBJECT(w), "vellora-set-cursor"));
                     set(w, nullptr);
                     return FALSE;
                   }),
                   nullptr);

  g_signal_connect(box, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* b = static_cast<Built*>(data);
                     if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
                     b->pressed = true;
                     b->pressX = e->x;
                     b->pressY = e->y;
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(box, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer data) -> gboolean {
                     static_cast<Built*>(data)->pressed = false;
                     return FALSE;
                   }),
                   raw);
  g_signal_connect(box, "motion-notify-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer data) -> gboolean {
                     auto* b = static_cast<Built*>(data);
                     if (!b->pressed || !(e->state & GDK_BUTTON1_MASK)) return FALSE;
                     if (!gtk_drag_check_threshold(w, static_cast<int>(b->pressX), static_cast<int>(b->pressY),
                                                   static_cast<int>(e->x), static_cast<int>(e->y)))
                       return TRUE;
                     b->pressed = false;
                     auto drag = b->node.drag;
                     if (!drag || !drag->claim()) return TRUE;
                     GtkTargetList* targets = uriTargets();
                     GdkDragContext* context =
                         gtk_drag_begin_with_coordinates(w, targets, GDK_ACTION_COPY, 1, reinterpret_cast<GdkEvent*>(e),
                                                         static_cast<int>(e->x), static_cast<int>(e->y));
                     gtk_target_list_unref(targets);
                     if (context)
                       drag->started();
                     else
                       drag->ended();
                     return TRUE;
                   }),
                   raw);
  // The drag image: the icon at 48 points, centred under the pointer.
  g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer data) {
                     auto* b = static_cast<Built*>(data);
                     if (!b->node.drag) return;
                     int size = static_cast<int>(dragImageSize);
                     cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
                     cairo_t* cr = cairo_create(surface);
                     GdkPixbuf* icon = fileIcon(b->node.drag->path, size);
                     paintIcon(cr, icon, 0, 0, dragImageSize, dragImageSize * 0.23, b->panel->palette());
                     if (icon) g_object_unref(icon);
                     cairo_destroy(cr);
                     cairo_surface_set_device_offset(surface, -dragImageSize / 2, -dragImageSize / 2);
                     gtk_drag_set_icon_surface(context, surface);
                     cairo_surface_destroy(surface);
                   }),
                   raw);
  g_signal_connect(
      box, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
        auto* b = static_cast<Built*>(data);
        if (!b->node.drag) return;
        gchar* uri = g_filename_to_uri(b->node.drag->path.c_str(), nullptr, nullptr);
        if (!uri) return;
        setUri(selection, uri);
        g_free(uri);
      }),
      raw);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer data) {
                     // The handler may redraw the card; keep the source alive while it runs.
                     auto drag = static_cast<Built*>(data)->node.drag;
                     if (drag) drag->ended();
                   }),
                   raw);
  // Returning false lets GTK animate the image back to where it started.
  g_signal_connect(box, "drag-failed",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer) -> gboolean { return FALSE; }),
                   nullptr);
}

}  // namespace

X11GuidePanels::X11GuidePanels(Screens& screens) : screens_(screens) {}

std::unique_ptr<GuidePanel> X11GuidePanels::makeGuidePanel(const Rect& contentRect) {
  bool hasDisplay = startGtk();
  return std::make_unique<Panel>(screens_, contentRect, hasDisplay);
}

}  // namespace vellora::x11
