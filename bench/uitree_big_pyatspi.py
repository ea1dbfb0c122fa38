#!/usr/bin/python3
# The peer of the big-window tree benchmark: pyatspi reading what a tree
# line needs (role, name, description, extents, children) of one
# application's windows, leaving out what lies outside its window as the
# tree does. Usage: uitree_big_pyatspi.py PID. Walks once for each line read
# from standard input and answers with the seconds it took and the objects
# it read.
import sys
import time

import pyatspi


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def meets(a, b):
    return a.x < b.x + b.width and b.x < a.x + a.width and a.y < b.y + b.height and b.y < a.y + a.height


def visit(node, clip, depth):
    if depth > 40:
        return 0
    count = 1
    role = node.getRole()
    node.name
    node.description
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        box = None
    if box is not None:
        if box.width < 1 or box.height < 1 or (clip is not None and not meets(box, clip)):
            return count
        if role == pyatspi.ROLE_FRAME:
            clip = box
    for child in node:
        if child is not None:
            count += visit(child, clip, depth + 1)
    return count


def main():
    app = application(int(sys.argv[1]))
    if app is None:
        sys.exit("no application with pid %s" % sys.argv[1])
    for _ in sys.stdin:
        start = time.monotonic()
        count = sum(visit(w, None, 0) for w in app if w is not None)
        print("%.6f %d" % (time.monotonic() - start, count), flush=True)


main()
