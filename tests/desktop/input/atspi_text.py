#!/usr/bin/python3
"""Reads, through AT-SPI as any assistive technology would, the text of the
first editable text field of the application whose process id is given, and
prints it as one JSON string per line each time a line arrives on standard
input (so one reader serves many reads)."""
import json
import sys

import pyatspi


def find_entry(node, depth=0):
    if node is None or depth > 30:
        return None
    try:
        if node.getRole() == pyatspi.ROLE_TEXT and node.getState().contains(pyatspi.STATE_EDITABLE):
            return node
        for i in range(node.childCount):
            found = find_entry(node.getChildAtIndex(i), depth + 1)
            if found is not None:
                return found
    except Exception:
        return None
    return None


def entry_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return find_entry(app)
        except Exception:
            continue
    return None


pid = int(sys.argv[1])
for _line in sys.stdin:
    entry = entry_of(pid)
    if entry is None:
        print(json.dumps(None), flush=True)
        continue
    text = entry.queryText()
    print(json.dumps(text.getText(0, -1)), flush=True)
