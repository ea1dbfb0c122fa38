#!/usr/bin/python3
# A GTK 3 window for the scale tests: run with GDK_SCALE=2. Big harmless
# widgets fill it, so a click anywhere in it does nothing but focus; an
# entry takes the typed text. Prints "ready" once mapped.
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Scaled Test")
window.set_default_size(400, 260)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
box.set_border_width(8)
# The entry at the top: the overlay's pill covers the bottom edge.
entry = Gtk.Entry()
box.pack_start(entry, False, False, 0)
label = Gtk.Label(label="Scaled label")
label.set_vexpand(True)
box.pack_start(label, True, True, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.idle_add(lambda: print("ready", flush=True) and False)
Gtk.main()
