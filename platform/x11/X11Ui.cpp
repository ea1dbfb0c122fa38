#include "platform/x11/X11Ui.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "platform/x11/X11AsciiText.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Gtk.h"
#include "platform/x11/X11Screens.h"
#include "platform/x11/X11UiPaint.h"
#include "platform/x11/X11UiPanel.h"

namespace vellora::x11 {

namespace {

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
  std::string name = lowered(file);
  return endsWith(name, ".svg") || endsWith(name, ".svgz");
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
