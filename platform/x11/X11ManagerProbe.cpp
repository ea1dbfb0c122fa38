#include "platform/x11/X11ManagerProbe.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <climits>

#include "platform/x11/X11ClientPing.h"
#include "platform/x11/X11Context.h"

namespace vellora::x11 {

void X11ManagerProbe::ask(Display* d) {
  Window probe = window(d);
  if (probe == None) return;
  XEvent event;
  // An answer that came after an earlier wait gave up says nothing now.
  while (XCheckIfEvent(d, &event, isAnswer, reinterpret_cast<XPointer>(this))) {
  }
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = probe;
  request.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  request.xclient.format = 32;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  asked_ = true;
}

void X11ManagerProbe::await(Display* d) {
  if (!asked_ || probe_ == None) return;
  asked_ = false;
  XFlush(d);
  if (waitForEvent(d, isAnswer, reinterpret_cast<XPointer>(this), std::chrono::steady_clock::now() + timeout)) {
    misses_ = 0;
    return;
  }
  // A manager that keeps not answering is no longer asked.
  if (++misses_ >= mostMisses) close(d);
}

void X11ManagerProbe::close(Display* d) {
  if (probe_ != None) XDestroyWindow(d, probe_);
  probe_ = None;
}

Bool X11ManagerProbe::isAnswer(Display*, XEvent* e, XPointer probe) {
  const auto* p = reinterpret_cast<const X11ManagerProbe*>(probe);
  return e->type == PropertyNotify && e->xproperty.window == p->probe_ && e->xproperty.atom == p->answer_;
}

Window X11ManagerProbe::window(Display* d) {
  if (checked_) return probe_;
  checked_ = true;
  Window root = DefaultRootWindow(d);
  XErrorTrap trap(d);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool supported = false;
  if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_SUPPORTED", False), 0, LONG_MAX / 4, False, XA_ATOM, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    Atom wanted = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    if (format == 32) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      supported = std::find(atoms, atoms + count, wanted) != atoms + count;
    }
    XFree(data);
  }
  if (!supported) return None;
  answer_ = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = PropertyChangeMask;
  probe_ = XCreateWindow(d, root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask,
                         &attributes);
  trap.sync();
  return probe_;
}

}  // namespace vellora::x11
