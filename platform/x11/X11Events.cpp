#include "platform/x11/X11Events.h"

#include "platform/x11/X11KeyCodes.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11Typing.h"

namespace vellora::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The key tables (virtual key codes and modifier flags to keysyms) live in
// X11KeyCodes; X11Typing finds a key by its keysym in the current keyboard
// map, so cmd+a reaches the key that types "a" on any layout.

// Two presses of a button closer than the double-click time are one double
// click to GTK; a new single click waits a little beyond it.
constexpr auto doubleClickMargin = std::chrono::milliseconds(40);
constexpr auto doubleClickSettingsAge = std::chrono::seconds(2);
// How long a press waits for the window manager to have handled it, and
// after how many unanswered waits in a row the window manager is no longer
// asked.
constexpr auto windowManagerTimeout = std::chrono::milliseconds(250);
constexpr int windowManagerMisses = 3;

}  // namespace

std::optional<unsigned long> X11Events::keysymOfKeyCode(std::uint16_t code) { return keysymForVirtualKey(code); }

std::optional<unsigned long> X11Events::keysymOfCharacter(char32_t c) {
  switch (c) {
    case U'\t':
      return XK_Tab;
    case U'\r':
      return XK_Return;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return std::nullopt;  // controls type nothing
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  if (c < 0x100) return static_cast<unsigned long>(c);  // Latin-1 keysyms are the code points
  return 0x01000000UL | static_cast<unsigned long>(c);
}

int X11Events::wheelClicks(std::int32_t pixels) {
  if (pixels == 0) return 0;
  double clicks = std::round(std::fabs(static_cast<double>(pixels)) / pixelsPerWheelClick);
  return static_cast<int>(std::clamp(clicks, 1.0, static_cast<double>(mostWheelClicks)));
}

struct X11Events::State {
  Display* display = nullptr;
  bool checked = false;
  bool xtest = false;

  // Pointer and the last press, for keeping separate clicks apart.
  std::optional<Point> pointer;
  struct Press {
    unsigned button;
    Point at;
    SteadyClock::time_point when;
  };
  std::optional<Press> lastPress;
  // The desktop's double-click time and distance, and when they were read.
  std::optional<std::pair<int, int>> doubleClick;
  SteadyClock::time_point doubleClickRead;

  // An unmapped window of our own whose frame extents the window manager is
  // asked for after a press: it answers in order, after it has handled the
  // press (see EventsWire::askWindowManager).
  Window probe = None;
  bool probeChecked = false;
  Atom probeAnswer = None;  // _NET_FRAME_EXTENTS
  bool probeAsked = false;
  int probeMisses = 0;

  // The keyboard, made on first use.
  std::unique_ptr<X11Typing> typing;
};

X11Events::X11Events(X11Context& context) : context_(context), state_(std::make_unique<State>()) {}

std::size_t X11Events::mappedKeycodes() const { return state_->typing ? state_->typing->mappedKeycodes() : 0; }

std::size_t X11Events::mapChanges() const { return state_->typing ? state_->typing->mapChanges() : 0; }

// Everything that talks to the server lives in this one class so that the
// Xlib types stay out of the header.
class EventsWire {
 public:
  EventsWire(X11Events::State& s, Display* d) : s_(s), d_(d) {}

  void moveTo(Point p) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)),
                         CurrentTime);
    s_.pointer = p;
  }

  void button(const SyntheticEvent& e, bool down) {
    unsigned button = e.button == 1 ? 3 : 1;
    if (!s_.pointer || !(*s_.pointer == e.point)) moveTo(e.point);
    if (down) {
      awaitWindowManager();
      if (e.clickState <= 1) keepApartFromLastClick(button, e.point);
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      askWindowManager();
      // Counted from the end of post(), when the server has handled it.
      s_.lastPress = X11Events::State::Press{button, e.point, SteadyClock::now()};
    } else {
      XTestFakeButtonEvent(d_, button, False, CurrentTime);
    }
    XFlush(d_);
  }

  void scroll(const SyntheticEvent& e) {
    if (!s_.pointer || !(*s_.pointer == e.point)) moveTo(e.point);
    // Negative wheel values bring lower (or further right) content into view.
    struct Wheel {
      std::int32_t pixels;
      unsigned towardStart;
      unsigned towardEnd;
    };
    const Wheel wheels[] = {{e.wheel1, 4, 5}, {e.wheel2, 6, 7}};
    for (const auto& w : wheels) {
      unsigned b = w.pixels > 0 ? w.towardStart : w.towardEnd;
      for (int i = X11Events::wheelClicks(w.pixels); i > 0; --i) {
        XTestFakeButtonEvent(d_, b, True, CurrentTime);
        XTestFakeButtonEvent(d_, b, False, CurrentTime);
      }
    }
    XFlush(d_);
  }

  // The server thread's connection, once XTest is known to be there.
  static Display* ready(X11Context& context, X11Events::State& s) {
    if (!s.display) s.display = context.threadDisplay();
    if (!s.display) return nullptr;
    if (!s.checked) {
      int event = 0, error = 0, major = 0, minor = 0;
      s.xtest = XTestQueryExtension(s.display, &event, &error, &major, &minor);
      s.checked = true;
    }
    return s.xtest ? s.display : nullptr;
  }

  // Window managers that focus and raise on click hold every press on a
  // client window in a synchronous button grab until they replay it, and a
  // busy one was seen to lose a press posted while it still worked on the
  // one before. So each press is followed by a request for the frame
  // extents of our probe window, which the manager answers in the order of
  // its events, and the next press waits for that answer: by then the
  // manager has handed the earlier press on. Usually the answer is long
  // there when the next press comes.
  void askWindowManager() {
    Window probe = windowManagerProbe();
    if (probe == None) return;
    XEvent event;
    // An answer that came after an earlier wait gave up says nothing now.
    while (XCheckIfEvent(d_, &event, isProbeAnswer, reinterpret_cast<XPointer>(&s_))) {
    }
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = probe;
    request.xclient.message_type = XInternAtom(d_, "_NET_REQUEST_FRAME_EXTENTS", False);
    request.xclient.format = 32;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    s_.probeAsked = true;
  }

  void awaitWindowManager() {
    if (!s_.probeAsked || s_.probe == None) return;
    s_.probeAsked = false;
    XFlush(d_);
    if (waitForEvent(d_, isProbeAnswer, reinterpret_cast<XPointer>(&s_), SteadyClock::now() + windowManagerTimeout)) {
      s_.probeMisses = 0;
      return;
    }
    // A manager that keeps not answering is no longer asked.
    if (++s_.probeMisses >= windowManagerMisses) {
      XDestroyWindow(d_, s_.probe);
      s_.probe = None;
    }
  }

  // Called with the display locked: no Xlib calls here.
  static Bool isProbeAnswer(Display*, XEvent* e, XPointer state) {
    const auto* s = reinterpret_cast<const X11Events::State*>(state);
    return e->type == PropertyNotify && e->xproperty.window == s->probe && e->xproperty.atom == s->probeAnswer;
  }

 private:
  // The probe window, made once a window manager that answers frame extent
  // requests is found; None without one.
  Window windowManagerProbe() {
    if (s_.probeChecked) return s_.probe;
    s_.probeChecked = true;
    Window root = DefaultRootWindow(d_);
    XErrorTrap trap(d_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool supported = false;
    if (XGetWindowProperty(d_, root, XInternAtom(d_, "_NET_SUPPORTED", False), 0, LONG_MAX / 4, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
      Atom wanted = XInternAtom(d_, "_NET_REQUEST_FRAME_EXTENTS", False);
      if (format == 32) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        supported = std::find(atoms, atoms + count, wanted) != atoms + count;
      }
      XFree(data);
    }
    if (!supported) return None;
    s_.probeAnswer = XInternAtom(d_, "_NET_FRAME_EXTENTS", False);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PropertyChangeMask;
    s_.probe = XCreateWindow(d_, root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask,
                             &attributes);
    trap.sync();
    return s_.probe;
  }

  void keepApartFromLastClick(unsigned button, Point at) {
    if (!s_.lastPress || s_.lastPress->button != button) return;
    // Read again after a while, so that a change in the desktop's settings
    // counts soon without a round trip before every press.
    auto now = SteadyClock::now();
    if (!s_.doubleClick || now - s_.doubleClickRead > doubleClickSettingsAge) {
      s_.doubleClick = doubleClickSettings();
      s_.doubleClickRead = now;
    }
    auto [milliseconds, distance] = *s_.doubleClick;
    double dx = at.x - s_.lastPress->at.x, dy = at.y - s_.lastPress->at.y;
    if (std::hypot(dx, dy) > distance) return;
    auto due = s_.lastPress->when + std::chrono::milliseconds(milliseconds) + doubleClickMargin;
    if (now < due) std::this_thread::sleep_for(due - now);
  }

  // Net/DoubleClickTime and Net/DoubleClickDistance from the XSETTINGS
  // manager of the screen, when one runs.
  std::pair<int, int> doubleClickSettings() {
    int time = X11Events::defaultDoubleClickMilliseconds;
    int distance = X11Events::defaultDoubleClickDistance;
    std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(d_));
    Window owner = XGetSelectionOwner(d_, XInternAtom(d_, selection.c_str(), False));
    if (owner == None) return {time, distance};
    XErrorTrap trap(d_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Atom property = XInternAtom(d_, "_XSETTINGS_SETTINGS", False);
    if (XGetWindowProperty(d_, owner, property, 0, LONG_MAX / 4, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        !data) {
      return {time, distance};
    }
    std::vector<unsigned char> bytes(data, data + (format == 8 ? count : 0));
    XFree(data);
    readXSettingsInteger(bytes, "Net/DoubleClickTime", time);
    readXSettingsInteger(bytes, "Net/DoubleClickDistance", distance);
    return {time, distance};
  }

  // The XSETTINGS wire format: byte order, serial, count, then per setting
  // type, name and last-change serial before the value; integers only here.
  static void readXSettingsInteger(const std::vector<unsigned char>& b, const std::string& name, int& out) {
    if (b.size() < 12) return;
    bool msb = b[0] != 0;
    auto card32 = [&](std::size_t at) -> std::uint32_t {
      if (at + 4 > b.size()) return 0;
      return msb ? (std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
                    b[at + 3])
                 : (std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 |
                    b[at]);
    };
    auto card16 = [&](std::size_t at) -> std::uint32_t {
      if (at + 2 > b.size()) return 0;
      return msb ? (std::uint32_t{b[at]} << 8 | b[at + 1]) : (std::uint32_t{b[at + 1]} << 8 | b[at]);
    };
    auto pad4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    std::uint32_t settings = card32(8);
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < settings && at + 8 <= b.size(); ++i) {
      unsigned kind = b[at];
      std::size_t nameLength = card16(at + 2);
      std::size_t nameAt = at + 4;
      if (nameAt + nameLength > b.size()) return;
      std::string settingName(reinterpret_cast<const char*>(&b[nameAt]), nameLength);
      std::size_t valueAt = nameAt + pad4(nameLength) + 4;
      switch (kind) {
        case 0:  // integer
          if (valueAt + 4 > b.size()) return;
          if (settingName == name) out = static_cast<std::int32_t>(card32(valueAt));
          at = valueAt + 4;
          break;
        case 1:  // string
          at = valueAt + 4 + pad4(card32(valueAt));
          break;
        case 2:  // colour: four 16-bit channels
          at = valueAt + 8;
          break;
        default:
          return;
      }
    }
  }

  X11Events::State& s_;
  Display* d_;
};

X11Events::~X11Events() {
  // The display belongs to the server thread; by now nothing else uses it.
  state_->typing.reset();
  if (state_->display && state_->probe != None) XDestroyWindow(state_->display, state_->probe);
}

X11Typing* X11Events::typing() {
  Display* d = EventsWire::ready(context_, *state_);
  if (!d) return nullptr;
  if (!state_->typing) state_->typing = std::make_unique<X11Typing>(d);
  return state_->typing.get();
}

TextPosted X11Events::postText(const SyntheticEvent& down) {
  X11Typing* keyboard = typing();
  // Without XTest nothing can be typed, and no application is to blame.
  if (!keyboard) return TextPosted{down.unicode.size(), false};
  keyboard->setUserData(down.userData);
  return keyboard->type(down.unicode);
}

void X11Events::post(const SyntheticEvent& event) {
  if (event.kind == SyntheticEvent::Kind::key) {
    // A text goes out whole with its key-down; the key-up has nothing left
    // to do.
    if (!event.unicode.empty()) {
      if (event.keyDown) postText(event);
      return;
    }
    X11Typing* keyboard = typing();
    if (!keyboard) return;
    keyboard->setUserData(event.userData);
    XErrorTrap trap(state_->display);
    if (event.keyDown)
      keyboard->keyDown(event);
    else
      keyboard->keyUp(event);
    return;
  }
  Display* d = EventsWire::ready(context_, *state_);
  if (!d) return;
  if (state_->typing) state_->typing->otherEvent();
  EventsWire wire(*state_, d);
  {
    // Ends with a round trip, so the server has handled all of it; a pointer
    // move needs none: every later request of this connection comes after it.
    bool move = event.kind == SyntheticEvent::Kind::mouse && event.mouseType == mouse::moved;
    XErrorTrap trap(d, move ? XErrorTrap::End::noWait : XErrorTrap::End::sync);
    switch (event.kind) {
      case SyntheticEvent::Kind::mouse:
        switch (event.mouseType) {
          case mouse::moved:
            wire.moveTo(event.point);
            XFlush(d);
            break;
          case mouse::leftDown:
          case mouse::rightDown:
            wire.button(event, true);
            break;
          case mouse::leftUp:
          case mouse::rightUp:
            wire.button(event, false);
            break;
          default:
            break;
        }
        break;
      case SyntheticEvent::Kind::scroll:
        wire.scroll(event);
        break;
      case SyntheticEvent::Kind::key:
        break;
    }
  }
  // Applications time double clicks by the server's event stamps, so a press
  // counts from when the server has surely handled it: a busy server that
  // stamps it late must not make the next one look close behind it.
  bool pressed = event.kind == SyntheticEvent::Kind::mouse &&
                 (event.mouseType == mouse::leftDown || event.mouseType == mouse::rightDown);
  if (pressed && state_->lastPress) state_->lastPress->when = SteadyClock::now();
}

void X11Events::textEnded() {
  if (!state_->typing) return;
  state_->typing->textEnded();
}

}  // namespace vellora::x11
