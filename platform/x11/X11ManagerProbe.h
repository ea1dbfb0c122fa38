// A round trip through the window manager after a press. Managers that
// focus and raise on click hold every press on a client window in a
// synchronous button grab until they replay it, and a busy one was seen to
// lose a press posted while it still worked on the one before. So each
// press is followed by a request for the frame extents of an unmapped
// window of our own, which the manager answers in the order of its events,
// and the next press waits for that answer: by then the manager has handed
// the earlier press on. Usually the answer is long there when the next
// press comes. The server thread's connection only; nothing throws.
#pragma once

#include <chrono>

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace vellora::x11 {

class X11ManagerProbe {
 public:
  // How long a press waits for the manager to have handled the one before,
  // and after how many unanswered waits in a row the manager is no longer
  // asked.
  static constexpr std::chrono::milliseconds timeout{250};
  static constexpr int mostMisses = 3;

  // After a press: asks the manager, when one that answers frame extent
  // requests runs.
  void ask(Display* d);
  // Before a press: waits for the answer to the last question, if any.
  void await(Display* d);
  // Destroys the probe window; at the end, on the connection's thread.
  void close(Display* d);

 private:
  // The probe window, made once a window manager that answers frame extent
  // requests is found; None without one.
  Window window(Display* d);
  // Called with the display locked: no Xlib calls here.
  static Bool isAnswer(Display*, XEvent* e, XPointer probe);

  Window probe_ = None;
  bool checked_ = false;
  Atom answer_ = None;  // _NET_FRAME_EXTENTS
  bool asked_ = false;
  int misses_ = 0;
};

}  // namespace vellora::x11
