#!/usr/bin/python3
# The peer of the tree benchmark: a plain pyatspi walk of one application's
# windows reading what a tree line needs (role, name, description, extents,
# text of text fields, children). Usage: uitree_pyatspi_walk.py PID RUNS.
# Prints one line per run: seconds and objects visited.
import sys
import time

import pyatspi

TEXT_ROLES = {pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_TERMINAL, pyatspi.ROLE_PARAGRAPH,
              pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_AUTOCOMPLETE, pyatspi.ROLE_EDITBAR,
              pyatspi.ROLE_DOCUMENT_TEXT}


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def visit(node, depth):
    if depth > 40:
        return 0
    count = 1
    role = node.getRole()
    node.name
    node.description
    try:
        node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        pass
    if role in TEXT_ROLES:
        try:
            node.queryText().getText(0, -1)
        except NotImplementedError:
            pass
    for child in node:
        if child is not None:
            count += visit(child, depth + 1)
    return count


def main():
    pid, runs = int(sys.argv[1]), int(sys.argv[2])
    app = application(pid)
    if app is None:
        sys.exit("no application with pid %d" % pid)
    for _ in range(runs):
        start = time.monotonic()
        count = sum(visit(w, 0) for w in app if w is not None)
        print("%.6f %d" % (time.monotonic() - start, count), flush=True)


main()
