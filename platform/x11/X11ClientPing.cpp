#include "platform/x11/X11ClientPing.h"

#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

bool waitForPong(Display* d, Window root, Atom pingAtom, long serial, std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  struct Match {
    Window root;
    Atom ping;
    long serial;
  } match{root, pingAtom, serial};
  auto isPong = [](Display*, XEvent* e, XPointer data) -> Bool {
    auto* m = reinterpret_cast<Match*>(data);
    return e->type == ClientMessage && e->xclient.window == m->root && e->xclient.format == 32 &&
           static_cast<Atom>(e->xclient.data.l[0]) == m->ping && e->xclient.data.l[1] == m->serial;
  };
  return waitForEvent(d, isPong, reinterpret_cast<XPointer>(&match), deadline);
}

void dropRootNotices(Display* d, Window root) {
  auto isNotice = [](Display*, XEvent* e, XPointer data) -> Bool {
    Window r = *reinterpret_cast<Window*>(data);
    switch (e->type) {
      case ConfigureNotify:
      case MapNotify:
      case UnmapNotify:
      case CreateNotify:
      case DestroyNotify:
      case ReparentNotify:
      case GravityNotify:
      case CirculateNotify:
        return e->xany.window == r;
      case ClientMessage:
        return e->xclient.window == r;
      default:
        return False;
    }
  };
  XEvent event;
  while (XCheckIfEvent(d, &event, isNotice, reinterpret_cast<XPointer>(&root))) {
  }
}

}  // namespace

bool waitForEvent(Display* d, Bool (*matches)(Display*, XEvent*, XPointer), XPointer data,
                  SteadyClock::time_point deadline) {
  for (;;) {
    XEvent event;
    if (XCheckIfEvent(d, &event, matches, data)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50))) > 0) XEventsQueued(d, QueuedAfterReading);
  }
}

Window pingTarget(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  Window root = DefaultRootWindow(d);
  Atom pingAtom = XInternAtom(d, "_NET_WM_PING", False);
  XErrorTrap trap(d);
  for (int depth = 0; focus != None && focus != PointerRoot && focus != root && depth < 16; ++depth) {
    Atom* list = nullptr;
    int count = 0;
    if (XGetWMProtocols(d, focus, &list, &count)) {
      bool takesPing = std::find(list, list + count, pingAtom) != list + count;
      XFree(list);
      if (takesPing) return focus;
    }
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &rootReturn, &parent, &children, &n)) break;
    if (children) XFree(children);
    focus = parent;
  }
  return None;
}

bool ping(Display* d, Window target, long serial, std::chrono::milliseconds timeout) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes attributes{};
  long mask = XGetWindowAttributes(d, root, &attributes) ? attributes.your_event_mask : 0;
  // GTK sends its pong to the root for substructure listeners, Qt for
  // structure listeners (and the window manager's redirect): hear both.
  const long pongMasks = SubstructureNotifyMask | StructureNotifyMask;
  XSelectInput(d, root, mask | pongMasks);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom pingAtom = XInternAtom(d, "_NET_WM_PING", False);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(pingAtom);
  event.xclient.data.l[1] = serial;
  event.xclient.data.l[2] = static_cast<long>(target);
  {
    XErrorTrap trap(d);
    XSendEvent(d, target, False, NoEventMask, &event);
    trap.sync();
  }
  bool answered = waitForPong(d, root, pingAtom, serial, timeout);
  XSelectInput(d, root, mask);
  if ((mask & pongMasks) != pongMasks) dropRootNotices(d, root);
  return answered;
}

bool windowExists(Display* d, Window window) {
  XErrorTrap trap(d);
  XWindowAttributes attributes{};
  Status status = XGetWindowAttributes(d, window, &attributes);
  return trap.sync() == 0 && status != 0;
}

}  // namespace vellora::x11
