// Whether a client has read everything sent to it so far: the EWMH
// _NET_WM_PING round trip, which a client answers only after the key events
// and map notices queued ahead of the ping on its connection, in order. On
// the caller's connection, from the thread that owns it; X errors are
// caught; nothing throws.
#pragma once

#include <chrono>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace vellora::x11 {

// The focused window's top-level client window, if it takes pings; None
// otherwise.
Window pingTarget(Display* d);

// Waits until `target`'s client has read every event sent before. `serial`
// tells this ping's answer from earlier ones. False when no answer came in
// time.
bool ping(Display* d, Window target, long serial, std::chrono::milliseconds timeout);

// Whether the window still exists.
bool windowExists(Display* d, Window window);

// Takes the first event the predicate matches off the queue, reading the
// connection as events come, until the deadline; false at the deadline.
bool waitForEvent(Display* display, Bool (*matches)(Display*, XEvent*, XPointer), XPointer data,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace vellora::x11
