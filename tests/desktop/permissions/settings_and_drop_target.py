#!/usr/bin/python3
# A stand-in for the desktop's settings application (started with the
# settings desktop file as its launch record, so the helper recognises it)
# beside a window that accepts dropped files. It prints "over" when a drag
# first moves over it, then "uri <URI>" for each file dropped and "action
# <n>" with the operation chosen.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

settings = Gtk.Window(title="Privacy")
settings.set_default_size(900, 700)
settings.move(100, 50)
settings.add(Gtk.Label(label="Privacy"))

target = Gtk.Window(title="Drop target")
target.set_default_size(300, 300)
target.move(1300, 100)
area = Gtk.Label(label="drop here")
target.add(area)
target.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)


def received(widget, context, x, y, data, info, time):
    for uri in data.get_uris() or []:
        print("uri " + uri, flush=True)
    print("action " + str(int(context.get_selected_action())), flush=True)


over = False


def motion(widget, context, x, y, time):
    global over
    if not over:
        over = True
        print("over", flush=True)
    return False


target.connect("drag-motion", motion)
target.connect("drag-data-received", received)
for w in (settings, target):
    w.connect("destroy", Gtk.main_quit)
    w.show_all()

Gtk.main()
sys.exit(0)
