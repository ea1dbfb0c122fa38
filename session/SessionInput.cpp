// The four requests that act on an application: the common bookkeeping that
// keeps the overlay right, and each request's events behind the target
// checks. Runs on the server thread; the session lock is taken only for the
// short reads and writes of the count of running inputs.
#include <cstdint>
#include <exception>
#include <limits>

#include "ax/ElementFrame.h"
#include "input/Input.h"
#include "input/Keys.h"
#include "platform/Accessibility.h"
#include "platform/Events.h"
#include "platform/MainLoop.h"
#include "session/Session.h"
#include "uitree/UITree.h"
#include "wire/HelperError.h"

namespace vellora {

namespace {

constexpr double pointerPause = 0.03;
constexpr double pillPause = 0.05;

SyntheticEvent mouseEvent(int type, Point point, int button, std::int64_t clickState = 0) {
  SyntheticEvent e;
  e.kind = SyntheticEvent::Kind::mouse;
  e.mouseType = type;
  e.point = point;
  e.button = button;
  e.clickState = clickState;
  return e;
}

enum class Stroke { down, up };

SyntheticEvent keyEvent(std::uint16_t code, Stroke stroke, std::uint64_t flags) {
  SyntheticEvent e;
  e.kind = SyntheticEvent::Kind::key;
  e.keyCode = code;
  e.keyDown = stroke == Stroke::down;
  e.flags = flags;
  return e;
}

// -v within the signed 32-bit range, without overflow for any 64-bit v.
std::int32_t negatedWheel(std::int64_t v) {
  if (v < -std::int64_t{std::numeric_limits<std::int32_t>::max()}) return std::numeric_limits<std::int32_t>::max();
  if (v > -std::int64_t{std::numeric_limits<std::int32_t>::min()}) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(-v);
}

}  // namespace

Input::Delivery Session::delivery() {
  return Input::Delivery{platform_, [this](Point point) {
                           // The pill's rectangle is read under the overlay's
                           // lock right here, so a click elsewhere never
                           // waits for the main thread (which may be painting
                           // a frame of the glow); only a point on the pill
                           // goes there to make the pill let it through.
                           if (!overlay_.mayCover(point)) return;
                           bool through = false;
                           platform_.loop.postSync([&] { through = overlay_.letClickThrough(point); });
                           if (through) platform_.clock.sleep(pillPause);
                         }};
}

Json Session::input(const Json& request, InputStep step) {
  std::string turn = protocol::string(request, "turn");
  failIfStopped(turn);
  std::string name = protocol::string(request, "app");
  // Bringing the app forward checks the permission; its answer is on its way
  // while the grant is checked.
  platform_.accessibility.prepareTrustCheck();
  ResolvedApp app = grantedApp(turn, name, Use::drive);
  std::optional<std::uint32_t> window = protocol::windowNumber(request, "window");
  std::weak_ptr<Session> weak = weak_from_this();
  InputTarget target{turn, app, window, focus_, [weak, turn] {
                       auto self = weak.lock();
                       return !self || self->isStopped(turn);
                     }};
  startDriving(turn, app, window);

  std::exception_ptr failure;
  try {
    (this->*step)(request, target);
  } catch (...) {
    failure = std::current_exception();
  }

  bool driving;
  {
    std::scoped_lock hold(lock_);
    // Counted in pairs, so it never goes below zero; the guard keeps a
    // miscount from ever pinning the overlay on screen.
    if (runningInputs_ > 0) --runningInputs_;
    driving = !drivingTurns_.empty();
  }
  if (driving) showOverlay(app, window);
  if (failure) std::rethrow_exception(failure);
  return Json::object();
}

void Session::click(const Json& request, const InputTarget& target) {
  auto element = request.find("element");
  if (element != request.end() && element->is_string())
    clickElement(target, element->get<std::string>());
  else
    clickAt(request, target);
}

void Session::typeText(const Json& request, const InputTarget& target) {
  Input::type(delivery(), protocol::string(request, "text"), target);
}

void Session::clickElement(const InputTarget& target, const std::string& ref) {
  Accessibility& ax = platform_.accessibility;
  Element element = tree_.element(target.turn, ref, target.app);
  if (target.isStopped()) throw HelperError(errc::stoppedByUser, stoppedMessage);
  if (ax.performAction(element, "AXPress") == axstatus::success) {
    focus_->acted(target.turn, target.app.pid);
    return;
  }
  std::optional<Rect> frame = axFrame(ax, element);
  if (!frame) throw HelperError(errc::failed, "the element cannot be pressed");
  Point point = frame->centre();
  Input::Delivery d = delivery();
  Input::bringToFront(d, target);
  Input::post(platform_.events, mouseEvent(mouse::moved, point, mouse::leftButton));
  platform_.clock.sleep(pointerPause);
  Input::checkTarget(d, target, point);
  Input::post(platform_.events, mouseEvent(mouse::leftDown, point, mouse::leftButton, 1));
  Input::post(platform_.events, mouseEvent(mouse::leftUp, point, mouse::leftButton, 1));
  focus_->acted(target.turn, target.app.pid);
}

void Session::clickAt(const Json& request, const InputTarget& target) {
  double x = protocol::number(request, "x");
  double y = protocol::number(request, "y");
  Point point = capture_.screenPoint(target.turn, x, y);
  auto button = request.find("button");
  bool right = button != request.end() && button->is_string() && button->get<std::string>() == "right";
  int which = right ? mouse::rightButton : mouse::leftButton;
  int downType = right ? mouse::rightDown : mouse::leftDown;
  int upType = right ? mouse::rightUp : mouse::leftUp;
  int count = protocol::integer(request, "count") == 2 ? 2 : 1;

  Input::Delivery d = delivery();
  Input::bringToFront(d, target);
  Input::post(platform_.events, mouseEvent(mouse::moved, point, which));
  platform_.clock.sleep(pointerPause);
  Input::checkTarget(d, target, point);
  for (int i = 1; i <= count; ++i) {
    Input::post(platform_.events, mouseEvent(downType, point, which, i));
    Input::post(platform_.events, mouseEvent(upType, point, which, i));
    if (i == count) {
      focus_->acted(target.turn, target.app.pid);
      return;
    }
    Input::checkTarget(d, target, point);
  }
}

void Session::pressKeys(const Json& request, const InputTarget& target) {
  std::string keys = protocol::string(request, "keys");
  Keys::Combination combination = Keys::parse(keys);
  Input::Delivery d = delivery();
  Input::bringToFront(d, target);
  // A Command combination may go to an application whose focus is in no
  // window (a menu command with every window closed).
  bool needsWindow = (combination.flags & Keys::flags::command) == 0;
  Input::checkTarget(d, target, std::nullopt, {.window = needsWindow});
  Input::post(platform_.events, keyEvent(combination.key, Stroke::down, combination.flags));
  Input::post(platform_.events, keyEvent(combination.key, Stroke::up, combination.flags));
  focus_->acted(target.turn, target.app.pid);
}

void Session::scrollAt(const Json& request, const InputTarget& target) {
  double x = protocol::number(request, "x");
  double y = protocol::number(request, "y");
  Point point = capture_.screenPoint(target.turn, x, y);
  std::int64_t dx = protocol::integer(request, "dx").value_or(0);
  std::int64_t dy = protocol::integer(request, "dy").value_or(0);
  Input::Delivery d = delivery();
  Input::bringToFront(d, target);
  Input::post(platform_.events, mouseEvent(mouse::moved, point, mouse::leftButton));
  platform_.clock.sleep(pointerPause);
  Input::checkTarget(d, target, point);
  SyntheticEvent wheel;
  wheel.kind = SyntheticEvent::Kind::scroll;
  wheel.point = point;
  wheel.wheel1 = negatedWheel(dy);
  wheel.wheel2 = negatedWheel(dx);
  Input::post(platform_.events, wheel);
}

}  // namespace vellora
