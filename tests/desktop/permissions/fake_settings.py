#!/usr/bin/python3
# A stand-in for the desktop's settings application opened on its
# accessibility page: one window titled "Accessibility" whose WM_CLASS names
# it gnome-control-center, as the real one's does. Prints "shown" once the
# window is on screen.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname("gnome-control-center")
window = Gtk.Window(title="Accessibility")
window.set_default_size(900, 700)
window.move(100, 50)
window.add(Gtk.Label(label="Accessibility"))
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: print("shown", flush=True))
window.show_all()
Gtk.main()
sys.exit(0)
