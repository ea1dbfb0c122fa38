#!/usr/bin/python3
"""Windows a point-check desktop test clicks at, in one process. Each
argument TITLE:X,Y,W,H[:above] opens one window of that size, asked for at
that place; "above" keeps it above the others, as an always-on-top window
is. Once every window is on the screen it prints one line per window,
"window TITLE XID", then "ready"; it ends when its standard input closes.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

windows = []
mapped = set()


def on_map(win, _event):
    mapped.add(win)
    if len(mapped) == len(windows):
        for w in windows:
            print("window", w.get_title(), w.get_window().get_xid(), flush=True)
        print("ready", flush=True)
    return False


for spec in sys.argv[1:]:
    parts = spec.split(":")
    x, y, width, height = (int(v) for v in parts[1].split(","))
    win = Gtk.Window(title=parts[0])
    win.set_default_size(width, height)
    win.move(x, y)
    win.set_keep_above(len(parts) > 2 and parts[2] == "above")
    win.add(Gtk.Label(label=parts[0]))
    win.connect("map-event", on_map)
    windows.append(win)

for win in windows:
    win.show_all()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, lambda source, _c: bool(source.readline()) or Gtk.main_quit())
Gtk.main()
