#include "platform/x11/X11Events.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11KeyCodes.h"
#include "platform/x11/X11ManagerProbe.h"
#include "platform/x11/X11Typing.h"
#include "platform/x11/X11XSettings.h"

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

}  // namespace

std::optional<unsigned long> X11Events::keysymOfKeyCode(std::uint16_t code) { return keysymForVirtualKey(code); }

std::optional<unsigned long> X11Events::keysymOfCharacter(char32_t c) { return keysymForCharacter(c); }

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
  // Whether lastPress->when was taken after a round trip that the press
  // came before, as its release's is.
  bool pressSettled = true;
  // The desktop's double-click time and distance, and when they were read.
  std::optional<std::pair<int, int>> doubleClick;
  SteadyClock::time_point doubleClickRead;

  // The window manager's round trip after each press.
  X11ManagerProbe probe;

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
      s_.probe.await(d_);
      // A press whose release never came has not been timed yet.
      if (!s_.pressSettled) settleLastPress();
      if (e.clickState <= 1) keepApartFromLastClick(button, e.point);
      XTestFakeButtonEvent(d_, button, True, CurrentTime);
      s_.probe.ask(d_);
      // Timed again once a round trip shows the server has handled it.
      s_.lastPress = X11Events::State::Press{button, e.point, SteadyClock::now()};
      s_.pressSettled = false;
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

  // Applications time double clicks by the server's event stamps, so a press
  // counts from when the server has surely handled it: a busy server that
  // stamps it late must not make the next one look close behind it.
  void settleLastPress() {
    XSync(d_, False);
    if (s_.lastPress) s_.lastPress->when = SteadyClock::now();
    s_.pressSettled = true;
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

 private:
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
    const std::map<std::string, int> settings = xsettingsIntegers(d_);
    auto valueOr = [&](const char* name, int fallback) {
      auto it = settings.find(name);
      return it == settings.end() ? fallback : it->second;
    };
    return {valueOr("Net/DoubleClickTime", X11Events::defaultDoubleClickMilliseconds),
            valueOr("Net/DoubleClickDistance", X11Events::defaultDoubleClickDistance)};
  }

  X11Events::State& s_;
  Display* d_;
};

X11Events::~X11Events() {
  // The display belongs to the server thread; by now nothing else uses it.
  state_->typing.reset();
  if (state_->display) state_->probe.close(state_->display);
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
  const bool pressed = event.kind == SyntheticEvent::Kind::mouse &&
                       (event.mouseType == mouse::leftDown || event.mouseType == mouse::rightDown);
  const bool released = event.kind == SyntheticEvent::Kind::mouse &&
                        (event.mouseType == mouse::leftUp || event.mouseType == mouse::rightUp);
  {
    // Ends with a round trip, so the server has handled all of it; a pointer
    // move needs none: every later request of this connection comes after
    // it; nor does a press, whose release comes right after it on this
    // connection and ends with that round trip.
    bool wait = !(event.kind == SyntheticEvent::Kind::mouse && (event.mouseType == mouse::moved || pressed));
    XErrorTrap trap(d, wait ? XErrorTrap::End::sync : XErrorTrap::End::noWait);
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
  // The release's round trip came after the press.
  if (released && !state_->pressSettled && state_->lastPress) {
    state_->lastPress->when = SteadyClock::now();
    state_->pressSettled = true;
  }
}

void X11Events::textEnded() {
  if (!state_->typing) return;
  state_->typing->textEnded();
}

}  // namespace vellora::x11
