// The one request session: turns one request line into one response, and
// keeps the per-turn state (grants, stopped and driving turns) and the
// standing policy. handle() runs on the server thread; stopFromPerson() and
// isDriving() on the main thread; everything else is guarded by `lock`,
// which is never held while calling another subsystem. Held in a shared_ptr
// so deferred work can hold it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apps/ResolvedApp.h"
#include "capture/Capture.h"
#include "input/FocusWatch.h"
#include "input/Input.h"
#include "overlay/OverlayControl.h"
#include "permissions/GuideControl.h"
#include "platform/Platform.h"
#include "uitree/UITree.h"
#include "wire/Protocol.h"
#include "wire/RequestHandler.h"

namespace vellora {

class Session : public RequestHandler, public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(Platform& platform, OverlayControl& overlay, GuideControl& guide);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Never fails: always the object to send.
  Json handle(std::string_view line) override;

  void setEmit(Emit emit) override;

  // Turns, grants and stopping.
  // What a request does with an app: looking passes for an app the policy
  // always allows; driving needs the turn's grant.
  enum class Use { look, drive };
  ResolvedApp grantedApp(const std::string& turn, const std::string& app, Use use);
  void endTurn(const std::string& turn);
  void stop(const std::string& turn, const std::string& by);
  void stopFromPerson(const std::string& by);
  // The "screenshot" operation: the whole screen, or one granted app's
  // windows.
  Json screenshot(const Json& request);
  void startDriving(const std::string& turn, const ResolvedApp& app, std::optional<std::uint32_t> window);
  void showOverlay(const ResolvedApp& app, std::optional<std::uint32_t> window);
  void stopDriving();
  void endAll() override;
  // Whether any turn is driving now; the Escape watcher's test.
  bool isDriving();
  bool isStopped(const std::string& turn);

  // The four requests that act on an application: "click", "type", "key"
  // and "scroll" (SessionInput.cpp). Each is the common part around its own
  // step, which runs behind the target checks.
  using InputStep = void (Session::*)(const Json& request, const InputTarget& target);
  Json input(const Json& request, InputStep step);

  // Read-only views for tests and diagnostics.
  std::set<std::string> grantsOf(const std::string& turn);
  std::set<std::string> alwaysAllowed();
  bool screenControl();
  int runningInputs();
  Capture& capture() { return capture_; }
  std::shared_ptr<FocusWatch> focusWatch() { return focus_; }

 private:
  Session(Platform& platform, OverlayControl& overlay, GuideControl& guide);

  void failIfStopped(const std::string& turn);
  bool isTurnGranted(const std::string& turn, const std::string& appId);  // lock held
  bool hasAnyTurnGrant(const std::string& turn);                          // lock held
  void emit(const Json& event);

  Json hello(const Json&);
  Json permissions(const Json&);
  Json guidePermissions(const Json&);
  Json cancelGuide(const Json&);
  Json setPolicy(const Json&);
  Json listApps(const Json&);
  Json resolveApp(const Json&);
  Json grant(const Json&);
  Json endTurnOp(const Json&);
  Json stopOp(const Json&);
  Json uiTree(const Json&);
  Json clickOp(const Json& request) { return input(request, &Session::click); }
  Json typeOp(const Json& request) { return input(request, &Session::typeText); }
  Json keyOp(const Json& request) { return input(request, &Session::pressKeys); }
  Json scrollOp(const Json& request) { return input(request, &Session::scrollAt); }

  // The steps of each input request after the common part.
  Input::Delivery delivery();
  void click(const Json& request, const InputTarget& target);
  void clickElement(const InputTarget& target, const std::string& ref);
  void clickAt(const Json& request, const InputTarget& target);
  void typeText(const Json& request, const InputTarget& target);
  void pressKeys(const Json& request, const InputTarget& target);
  void scrollAt(const Json& request, const InputTarget& target);

  // Each op's name straight to its handler: the one lookup a request makes.
  using Operation = Json (Session::*)(const Json&);
  using Operations = std::map<std::string, Operation, std::less<>>;
  static const Operations& operations();
  // The table's entry for the request's "op", or nullptr for none.
  static const Operations::value_type* operationOf(const Json& request);

  Platform& platform_;
  OverlayControl& overlay_;
  GuideControl& guide_;

  std::mutex lock_;
  Emit emit_;
  std::map<std::string, std::set<std::string>> turnGrants_;
  std::set<std::string> stoppedTurns_;
  std::set<std::string> alwaysAllowed_;
  bool screenControl_ = false;
  std::set<std::string> drivingTurns_;
  int runningInputs_ = 0;

  // Each has its own lock; never called with lock_ held.
  Capture capture_;
  UITree tree_;
  // Shared with the deferred settling tasks, which hold it weakly.
  std::shared_ptr<FocusWatch> focus_;
};

}  // namespace vellora
