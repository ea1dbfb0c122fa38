#!/usr/bin/python3
# Finds the push button named "Stop" in the application of a process through
# AT-SPI, prints its role, name and description, and presses it; with
# "where", prints the middle of the button on the screen instead.
#   press_stop.py PID [where]
import sys

import pyatspi

pid = int(sys.argv[1])
where = len(sys.argv) > 2 and sys.argv[2] == "where"


def find(node, depth=0):
    if node is None or depth > 12:
        return None
    try:
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == "Stop":
            return node
        for i in range(node.childCount):
            found = find(node.getChildAtIndex(i), depth + 1)
            if found:
                return found
    except Exception:
        return None
    return None


for app in pyatspi.Registry.getDesktop(0):
    try:
        if app.get_process_id() != pid:
            continue
    except Exception:
        continue
    button = find(app)
    if button and where:
        box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # GTK places a button that is not drawn yet at the lowest integer.
        if box.x == -(2**31) or box.width <= 0 or box.height <= 0:
            sys.exit(4)
        print(box.x + box.width // 2, box.y + box.height // 2, flush=True)
        sys.exit(0)
    if button:
        print(button.getRoleName(), "|", button.name, "|", button.description, flush=True)
        action = button.queryAction()
        for i in range(action.nActions):
            if action.getName(i) == "click":
                action.doAction(i)
                sys.exit(0)
        sys.exit(3)
sys.exit(2)
