#!/usr/bin/python3
"""A small GTK window the input desktop tests drive: an entry, a button and a
tall scrolled list. It reports on standard output, one line each, what a
test cannot read through accessibility alone: where its widgets are on the
screen, focus, presses (single or double) and the scroll position. Lines on
standard input: "clear" empties the entry, "focus" puts the focus back in it,
"layout" tells where the widgets are now, "busy SECONDS" keeps the main loop
busy that long (it says "busy" first).
"""
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk, Gdk  # noqa: E402


def say(*words):
    print(*words, flush=True)


def origin_of(widget):
    window = widget.get_window()
    x, y = window.get_root_coords(0, 0)[0:2] if window else (0, 0)
    alloc = widget.get_allocation()
    toplevel = widget.get_toplevel()
    tx, ty = widget.translate_coordinates(toplevel, 0, 0)
    ox, oy = toplevel.get_window().get_origin()[1:3]
    return ox + tx, oy + ty, alloc.width, alloc.height


win = Gtk.Window(title="Vellora input test")
win.set_default_size(600, 500)
win.move(100, 100)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
entry = Gtk.Entry()
entry.set_width_chars(60)
button = Gtk.Button(label="Press me")
scrolled = Gtk.ScrolledWindow()
scrolled.set_size_request(-1, 300)
listing = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for i in range(200):
    listing.pack_start(Gtk.Label(label="Row %d" % i), False, False, 4)
scrolled.add(listing)
box.pack_start(entry, False, False, 0)
box.pack_start(button, False, False, 0)
box.pack_start(scrolled, True, True, 0)
win.add(box)
win.connect("destroy", Gtk.main_quit)


def on_press(_widget, event):
    kinds = {Gdk.EventType.BUTTON_PRESS: "single", Gdk.EventType._2BUTTON_PRESS: "double",
             Gdk.EventType._3BUTTON_PRESS: "triple"}
    say("press", event.button, kinds.get(event.type, "other"))
    return False


button.connect("button-press-event", on_press)
button.connect("clicked", lambda _b: say("clicked"))
scrolled.get_vadjustment().connect("value-changed", lambda a: say("vscroll", int(a.get_value())))
scrolled.get_hadjustment().connect("value-changed", lambda a: say("hscroll", int(a.get_value())))
entry.connect("focus-in-event", lambda *_: say("focus entry") and False)


def report_ready(*_):
    # Once: the window maps again after a person or the test iconifies it.
    win.disconnect(ready_handler)
    say("ready", win.get_window().get_xid())
    return False


def on_line(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    command = line.strip()
    if command == "clear":
        entry.set_text("")
        say("cleared")
    elif command == "layout":
        for name, widget in (("entry", entry), ("button", button), ("scrolled", scrolled)):
            say("at", name, *origin_of(widget))
        say("laid out")
    elif command.startswith("busy "):
        say("busy")
        # An application that does not answer for a while is what the test
        # asks for: its main loop blocks, nothing to wait on.
        time.sleep(float(command.split()[1]))
    elif command == "focus":
        win.present()
        entry.grab_focus()
        say("focused")
    return True


# Ready once the window is on the screen: the X server has mapped it.
ready_handler = win.connect("map-event", report_ready)
win.show_all()
entry.grab_focus()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
Gtk.main()
