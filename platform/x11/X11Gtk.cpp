#include "platform/x11/X11Gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace vellora::x11 {

bool startGtk() {
  bool hasDisplay = gtk_init_check(nullptr, nullptr);
  if (!hasDisplay) return false;
  GdkDisplay* display = gdk_display_get_default();
  // Fixing the scale is allowed before and after windows exist; doing it on
  // every call keeps it fixed even when another GTK user started first.
  if (display && GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_window_scale(display, 1);
  return true;
}

}  // namespace vellora::x11
