#!/usr/bin/python3
# A small GTK window for the tree tests: buttons whose presses show in a
# label, a check button, an entry and a second, minimized window. Prints
# "ready" once its windows are shown.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

count = 0

window = Gtk.Window(title="Tree Test")
window.move(40, 60)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
window.add(box)
label = Gtk.Label(label="Count: 0")
box.pack_start(label, False, False, 0)


def add_one(_button):
    global count
    count += 1
    label.set_text("Count: %d" % count)


def reset(_button):
    global count
    count = 0
    label.set_text("Count: 0")


row = Gtk.Box(spacing=6)
box.pack_start(row, False, False, 0)
add = Gtk.Button(label="Add one")
add.connect("clicked", add_one)
row.pack_start(add, False, False, 0)
clear = Gtk.Button(label="Reset")
clear.connect("clicked", reset)
row.pack_start(clear, False, False, 0)
check = Gtk.CheckButton(label="Remember")
box.pack_start(check, False, False, 0)
entry = Gtk.Entry()
entry.set_text("héllo wörld")
box.pack_start(entry, False, False, 0)
window.connect("destroy", Gtk.main_quit)
window.show_all()

other = Gtk.Window(title="Tree Test Tools")
other.add(Gtk.Button(label="Tool"))
other.move(600, 60)
other.show_all()


def settle():
    other.iconify()
    window.present()
    print("ready", flush=True)
    return False


# Both windows on the screen first: the window manager minimizes and raises
# only windows it manages.
unmapped = {window, other}


def mapped(shown, _event):
    if shown in unmapped:
        unmapped.discard(shown)
        if not unmapped:
            GLib.idle_add(settle)
    return False


window.connect("map-event", mapped)
other.connect("map-event", mapped)
Gtk.main()
