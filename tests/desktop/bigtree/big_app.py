#!/usr/bin/python3
# A GTK 3 window holding many rows, each a label and a button, in a
# scrolled view that shows a few dozen of them: the window whose tree must
# cost what it shows, not what it holds. Usage: big_app.py ROWS [X Y].
# Prints "ready" once the window is shown where it was asked to be; then
# each line read from standard input scrolls the view to that row (a
# number) and answers "scrolled" once it is drawn there.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

rows = int(sys.argv[1])
x, y = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (200, 150)

window = Gtk.Window(title="Big Tree %d" % rows)
window.set_default_size(420, 700)
window.move(x, y)
scrolled = Gtk.ScrolledWindow()
scrolled.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.AUTOMATIC)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=0)
for i in range(rows):
    row = Gtk.Box(spacing=6)
    row.pack_start(Gtk.Label(label="Row %d" % i), False, False, 0)
    row.pack_end(Gtk.Button(label="Press %d" % i), False, False, 0)
    box.pack_start(row, False, False, 0)
scrolled.add(box)
window.add(scrolled)
window.connect("destroy", Gtk.main_quit)
window.show_all()


def scroll_to(line):
    adjustment = scrolled.get_vadjustment()
    child = box.get_children()[min(max(line, 0), rows - 1)]
    adjustment.set_value(min(child.get_allocation().y, adjustment.get_upper() - adjustment.get_page_size()))

    def drawn():
        print("scrolled", flush=True)
        return False

    GLib.idle_add(drawn, priority=GLib.PRIORITY_LOW)


def on_input(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    scroll_to(int(line))
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN, on_input)
GLib.idle_add(lambda: print("ready", flush=True) and False, priority=GLib.PRIORITY_LOW)
Gtk.main()
