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
constexpr double cardCorner = 16;
// The shadow: how far it reaches beyond the card, how far it falls below
// it, and how dark it is next to the card.
constexpr int shadowMargin = 24;
constexpr int shadowDrop = 6;
constexpr double shadowDarkness = 0.28;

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

bool hasSpacer(const CardNode& node) {
  for (const auto& c : node.children)
    if (c.kind == CardNode::Kind::spacer) return true;
  return false;
}

// Two cards that differ only in values are updated in place, so that a
// button under the pointer keeps its widget.
bool sameShape(const CardNode& a, const CardNode& b) {
  if (a.kind != b.kind || a.children.size() != b.children.size()) return false;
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
    // Only a compositor shows what lies behind a translucent window: without
    // one the margin would be drawn opaque, so there is no shadow then.
    if (gdk_screen_is_composited(gtk_widget_get_screen(window_))) shadow_ = shadowMargin;
    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                       cairo_save(cr);
                       cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                       cairo_set_source_rgba(cr, 0, 0, 0, 0);
                       cairo_paint(cr);
                       cairo_restore(cr);
                       static_cast<Panel*>(data)->drawShadow(widget, cr);
                       return FALSE;
                     }),
                     this);
    gtk_window_set_default_size(w, static_cast<int>(contentRect.width) + 2 * shadow_,
                                static_cast<int>(contentRect.height) + 2 * shadow_);
    gtk_widget_realize(window_);
    // The window manager and the window list then know the card's own frame.
    if (shadow_) gdk_window_set_shadow_width(gtk_widget_get_window(window_), shadow_, shadow_, shadow_, shadow_);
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
      // Nothing may call back into the nodes about to go.
      release(*root_);
      gtk_widget_destroy(root_->outer);
    }
    root_ = build(std::move(card));
    gtk_widget_set_margin_top(root_->outer, shadow_);
    gtk_widget_set_margin_bottom(root_->outer, shadow_);
    gtk_widget_set_margin_start(root_->outer, shadow_);
    gtk_widget_set_margin_end(root_->outer, shadow_);
    gtk_container_add(GTK_CONTAINER(window_), root_->outer);
    gtk_widget_show_all(root_->outer);
  }

  Size fittingSize() override {
    if (!root_) return {cardWidth, frame_.height};
    int minimum = 0, natural = 0;
    // The card's margins hold the shadow.
    gtk_widget_get_preferred_height_for_width(root_->outer, static_cast<int>(cardWidth) + 2 * shadow_, &minimum,
                                              &natural);
    return {cardWidth, static_cast<double>(natural - 2 * shadow_)};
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
    // Showing resets the input shape.
    keepClicksOnTheCard(std::max(1, static_cast<int>(std::lround(frame_.width))),
                        std::max(1, static_cast<int>(std::lround(frame_.height))));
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
    gtk_widget_set_size_request(window_, w + 2 * shadow_, h + 2 * shadow_);
    gtk_window_resize(win, w + 2 * shadow_, h + 2 * shadow_);
    gtk_window_move(win, x - shadow_, y - shadow_);
    keepClicksOnTheCard(w, h);
  }

  // The shadow lets the pointer through to what lies below it.
  void keepClicksOnTheCard(int w, int h) {
    if (!shadow_) return;
    cairo_rectangle_int_t card{shadow_, shadow_, w, h};
    cairo_region_t* region = cairo_region_create_rectangle(&card);
    gtk_widget_input_shape_combine_region(window_, region);
    cairo_region_destroy(region);
  }

  // A soft shadow under the card, a little below it: stacked rounded
  // rectangles, each a step larger and each adding a little darkness.
  void drawShadow(GtkWidget* widget, cairo_t* cr) {
    if (!shadow_) return;
    double w = gtk_widget_get_allocated_width(widget) - 2.0 * shadow_;
    double h = gtk_widget_get_allocated_height(widget) - 2.0 * shadow_;
    constexpr int steps = shadowMargin - shadowDrop;
    for (int k = steps; k >= 1; --k) {
      roundedRect(cr, shadow_ - k, shadow_ - k + shadowDrop, w + 2 * k, h + 2 * k, cardCorner + k);
      cairo_set_source_rgba(cr, 0, 0, 0, shadowDarkness / steps);
      cairo_fill(cr);
    }
  }

  std::unique_ptr<Built> build(CardNode node);
  static void release(Built& built) {
    g_signal_handlers_disconnect_matched(built.outer, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &built);
    for (auto& child : built.children) release(*child);
  }
  void update(Built& built, CardNode node);
  void applyStack(Built& built);

  Screens& screens_;
  Rect frame_;
  int shadow_ = 0;  // the margin around the card that holds its shadow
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
  double s = n.fontSize;
  drawSymbol(cr, n.symbol, (w - s) / 2, (h - s) / 2, s, b->panel->palette()[n.color], n.weight);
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
    case CardNode::Kind::symbol: {
      b->outer = gtk_drawing_area_new();
      double w = n.boxWidth.value_or(n.fontSize), h = n.fontSize;
      gtk_widget_set_size_request(b->outer, static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
      g_signal_connect(b->outer, "draw", G_CALLBACK(drawLeaf), raw);
      break;
    }
  }
  return b;
}

void Panel::update(Built& b, CardNode node) {
  // Each node keeps its whole subtree, as build() leaves it: the next card is
  // compared against it for its shape.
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
      gtk_widget_queue_draw(b.outer);
      break;
  }
}

}  // namespace

X11GuidePanels::X11GuidePanels(Screens& screens) : screens_(screens) {}

std::unique_ptr<GuidePanel> X11GuidePanels::makeGuidePanel(const Rect& contentRect) {
  bool hasDisplay = startGtk();
  return std::make_unique<Panel>(screens_, contentRect, hasDisplay);
}

}  // namespace vellora::x11
