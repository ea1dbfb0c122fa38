// What the input tests read of the X server to judge typing: the keyboard
// map they compare before and after (typing must leave it as it found it),
// and where the keyboard focus is. Include it last: Xlib's macros (None,
// Bool, Status) would break headers after it.
#pragma once

#include <vector>

#include <X11/Xlib.h>

namespace vellora::x11 {

// Every keysym of every keycode, as XGetKeyboardMapping gives them.
inline std::vector<KeySym> keyboardMap(Display* display) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  return out;
}

// Whether the X focus is in `window` or one of its descendants (the window
// manager keeps the focus on a window of its own meanwhile).
inline bool focusIsIn(Display* display, Window window) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
    if (focus == window) return true;
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, focus, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  return false;
}

}  // namespace vellora::x11
