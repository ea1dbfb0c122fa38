#!/usr/bin/python3
# Prints the window scale a GTK 3 application starting now would take from
# the desktop (XSETTINGS), the scale a person's applications run at.
import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

display = Gdk.Display.get_default()
print(display.get_monitor(0).get_scale_factor() if display else 0)
