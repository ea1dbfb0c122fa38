#!/usr/bin/python3
# A plain GTK window of one flat grey for the overlay to lie on: prints its
# X window id once it is mapped, then runs until it is killed.
#   target_window.py WIDTH HEIGHT X Y
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

width, height, x, y = (int(a) for a in sys.argv[1:5])
css = Gtk.CssProvider()
css.load_from_data(b"window, window * { background: #808080; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
window = Gtk.Window(title="overlay target")
window.set_default_size(width, height)
window.move(x, y)
window.connect("destroy", Gtk.main_quit)


def mapped(*_):
    print(window.get_window().get_xid(), flush=True)
    return False


window.connect("map-event", mapped)
window.show_all()
Gtk.main()
