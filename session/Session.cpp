#include "session/Session.h"

#include <exception>

#include "apps/Apps.h"
#include "platform/Accessibility.h"
#include "platform/MainLoop.h"
#include "platform/ScreenCapture.h"
#include "session/RequestLog.h"
#include "wire/HelperError.h"

namespace vellora {

std::shared_ptr<Session> Session::create(Platform& platform, OverlayControl& overlay, GuideControl& guide) {
  return std::shared_ptr<Session>(new Session(platform, overlay, guide));
}

Session::Session(Platform& platform, OverlayControl& overlay, GuideControl& guide)
    : platform_(platform),
      overlay_(overlay),
      guide_(guide),
      capture_(platform),
      tree_(platform.accessibility),
      focus_(FocusWatch::create(platform.accessibility, platform.loop, platform.clock)) {}

void Session::setEmit(Emit emit) {
  std::scoped_lock hold(lock_);
  emit_ = std::move(emit);
}

void Session::emit(const Json& event) {
  Emit hook;
  {
    std::scoped_lock hold(lock_);
    hook = emit_;
  }
  if (hook) hook(event);
}

Json Session::handle(std::string_view line) {
  auto started = RequestLog::Clock::now();
  auto request = protocol::parseRequest(line);
  const Operations::value_type* operation = request ? operationOf(*request) : nullptr;
  Json response = [&] {
    if (!request) return protocol::unreadable();
    auto idIt = request->find("id");
    Json id = idIt == request->end() ? Json(nullptr) : *idIt;
    try {
      if (!operation) {
        auto op = request->find("op");
        throw HelperError(errc::badRequest,
                          "unknown op " + (op != request->end() && op->is_string() ? op->get<std::string>() : ""));
      }
      return protocol::success(id, (this->*(operation->second))(*request));
    } catch (const HelperError& e) {
      return protocol::failure(id, e.code(), e.message());
    } catch (const std::exception& e) {
      return protocol::failure(id, errc::failed, e.what());
    } catch (...) {
      return protocol::failure(id, errc::failed, "unknown error");
    }
  }();
  const RequestLog& log = RequestLog::shared();
  if (log.enabled()) {
    // Only the table's own names reach the log, never a word the peer made up.
    std::string_view op = !request ? "unreadable" : operation ? std::string_view(operation->first) : "unknown";
    log.record(op, request ? &*request : nullptr, line.size(), response, RequestLog::Clock::now() - started);
  }
  return response;
}

const Session::Operations& Session::operations() {
  // Never destroyed: the server thread may still be dispatching a request
  // while the process ends and runs its static destructors.
  static const auto& table = *new Operations{
      {"hello", &Session::hello},
      {"permissions", &Session::permissions},
      {"guidePermissions", &Session::guidePermissions},
      {"cancelGuide", &Session::cancelGuide},
      {"setPolicy", &Session::setPolicy},
      {"listApps", &Session::listApps},
      {"resolveApp", &Session::resolveApp},
      {"grant", &Session::grant},
      {"endTurn", &Session::endTurnOp},
      {"stop", &Session::stopOp},
      {"screenshot", &Session::screenshot},
      {"uiTree", &Session::uiTree},
      {"click", &Session::clickOp},
      {"type", &Session::typeOp},
      {"key", &Session::keyOp},
      {"scroll", &Session::scrollOp},
  };
  return table;
}

const Session::Operations::value_type* Session::operationOf(const Json& request) {
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return nullptr;
  auto found = operations().find(op->get_ref<const std::string&>());
  return found == operations().end() ? nullptr : &*found;
}

void Session::failIfStopped(const std::string& turn) {
  if (isStopped(turn)) throw HelperError(errc::stoppedByUser, stoppedMessage);
}

bool Session::isStopped(const std::string& turn) {
  std::scoped_lock hold(lock_);
  return stoppedTurns_.count(turn) > 0;
}

Json Session::permissions(const Json&) {
  return Json{{"accessibility", platform_.accessibility.isProcessTrusted()},
              {"screenRecording", platform_.capture.preflightAccess()}};
}

Json Session::hello(const Json& request) {
  return Json{{"version", protocol::version}, {"permissions", permissions(request)}};
}

Json Session::guidePermissions(const Json& request) {
  bool openSettings = protocol::flag(request, "openSettings");
  std::weak_ptr<Session> weak = weak_from_this();
  GuideControl* guide = &guide_;
  platform_.loop.postAsync([guide, openSettings, weak] {
    guide->start(openSettings, [weak](const std::string& outcome) {
      if (auto self = weak.lock()) self->emit(Json{{"event", "permissions"}, {"outcome", outcome}});
    });
  });
  return Json::object();
}

Json Session::cancelGuide(const Json&) {
  GuideControl* guide = &guide_;
  platform_.loop.postAsync([guide] { guide->cancel(); });
  return Json::object();
}

Json Session::setPolicy(const Json& request) {
  std::set<std::string> allowed;
  auto it = request.find("alwaysAllowed");
  if (it != request.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_string()) {
        allowed.clear();
        break;
      }
      allowed.insert(v.get<std::string>());
    }
  }
  bool next = protocol::flag(request, "screenControl");
  std::scoped_lock hold(lock_);
  alwaysAllowed_ = std::move(allowed);
  if (screenControl_ && !next) {
    for (auto& [turn, grants] : turnGrants_) grants.erase(wholeComputer);
  }
  screenControl_ = next;
  return Json::object();
}

Json Session::listApps(const Json&) { return Json{{"apps", Apps::list(platform_)}}; }

Json Session::resolveApp(const Json& request) {
  auto r = Apps::resolve(platform_, protocol::string(request, "app"));
  return Json{{"appId", r.appId}, {"name", r.name}};
}

Json Session::grant(const Json& request) {
  std::string turn = protocol::string(request, "turn");
  std::string app = protocol::string(request, "app");
  auto r = Apps::resolve(platform_, app);
  {
    std::scoped_lock hold(lock_);
    turnGrants_[turn].insert(r.appId);
  }
  return Json{{"appId", r.appId}, {"name", r.name}};
}

Json Session::endTurnOp(const Json& request) {
  endTurn(protocol::string(request, "turn"));
  return Json::object();
}

Json Session::stopOp(const Json& request) {
  stop(protocol::string(request, "turn"), "app");
  return Json::object();
}

Json Session::uiTree(const Json& request) {
  std::string turn = protocol::string(request, "turn");
  failIfStopped(turn);
  std::string app = protocol::string(request, "app");
  ResolvedApp r = grantedApp(turn, app, Use::look);
  std::string text = tree_.read(turn, r, protocol::flag(request, "details"));
  focus_->looked(turn, r.pid);
  return Json{{"text", text}};
}

Json Session::screenshot(const Json& request) {
  std::string turn = protocol::string(request, "turn");
  failIfStopped(turn);
  std::optional<std::string> app = protocol::optionalString(request, "app");
  if (app && *app != wholeComputer) {
    ResolvedApp r = grantedApp(turn, *app, Use::look);
    Json result = capture_.appWindows(turn, r);
    focus_->looked(turn, r.pid);
    return result;
  }
  {
    std::scoped_lock hold(lock_);
    if (!hasAnyTurnGrant(turn)) throw HelperError(errc::notGranted, "the whole screen needs an Allow in this turn");
  }
  Json result = capture_.display(turn);
  focus_->lookedAtScreen(turn);
  return result;
}

bool Session::isTurnGranted(const std::string& turn, const std::string& appId) {
  if (screenControl_) return true;
  auto it = turnGrants_.find(turn);
  if (it == turnGrants_.end()) return false;
  return it->second.count(appId) > 0 || it->second.count(wholeComputer) > 0;
}

bool Session::hasAnyTurnGrant(const std::string& turn) {
  if (screenControl_) return true;
  auto it = turnGrants_.find(turn);
  return it != turnGrants_.end() && !it->second.empty();
}

ResolvedApp Session::grantedApp(const std::string& turn, const std::string& app, Use use) {
  if (app == wholeComputer) throw HelperError(errc::badRequest, "name the app this action is for");
  std::vector<RunningApp> running = platform_.workspace.runningApplications();
  ResolvedApp r = Apps::resolve(platform_, app, running);
  bool granted;
  {
    std::scoped_lock hold(lock_);
    granted = isTurnGranted(turn, r.appId) || (use == Use::look && alwaysAllowed_.count(r.appId) > 0);
  }
  if (!granted) throw HelperError(errc::notGranted, r.name + " has no grant in this turn");
  // The list just read answers for a running application; one that is not
  // running is looked for afresh, and started.
  if (auto again = Apps::findRunning(running, r.appId)) return Apps::checked(*again);
  return Apps::resolveRunning(platform_, r.appId);
}

void Session::endTurn(const std::string& turn) {
  bool idle = false;
  {
    std::scoped_lock hold(lock_);
    turnGrants_.erase(turn);
    stoppedTurns_.erase(turn);
    if (drivingTurns_.erase(turn) > 0) idle = drivingTurns_.empty();
  }
  capture_.forget(turn);
  tree_.forget(turn);
  focus_->forget(turn);
  if (idle) stopDriving();
}

void Session::stop(const std::string& turn, const std::string& by) {
  bool idle = false;
  {
    std::scoped_lock hold(lock_);
    stoppedTurns_.insert(turn);
    if (drivingTurns_.erase(turn) > 0) idle = drivingTurns_.empty();
  }
  if (idle) stopDriving();
  emit(Json{{"event", "stopped"}, {"turn", turn}, {"by", by}});
}

void Session::stopFromPerson(const std::string& by) {
  std::set<std::string> driving;
  {
    std::scoped_lock hold(lock_);
    driving = drivingTurns_;
  }
  for (const auto& turn : driving) stop(turn, by);
}

void Session::startDriving(const std::string& turn, const ResolvedApp& app, std::optional<std::uint32_t> window) {
  {
    std::scoped_lock hold(lock_);
    if (stoppedTurns_.count(turn)) throw HelperError(errc::stoppedByUser, stoppedMessage);
    drivingTurns_.insert(turn);
    ++runningInputs_;
  }
  showOverlay(app, window);
}

void Session::showOverlay(const ResolvedApp& app, std::optional<std::uint32_t> window) {
  std::weak_ptr<Session> weak = weak_from_this();
  platform_.loop.postAsync([weak, app, window] {
    auto self = weak.lock();
    if (!self || !self->isDriving()) return;
    auto onStop = [weak] {
      if (auto s = weak.lock()) s->stopFromPerson("stop-pill");
    };
    auto onIdle = [weak] {
      auto s = weak.lock();
      if (!s) return true;
      std::scoped_lock hold(s->lock_);
      if (s->runningInputs_ != 0) return false;
      s->drivingTurns_.clear();
      return true;
    };
    self->overlay_.show(app, window, onStop, onIdle);
  });
}

void Session::stopDriving() {
  OverlayControl* overlay = &overlay_;
  platform_.loop.postAsync([overlay] { overlay->hide(); });
}

void Session::endAll() {
  {
    std::scoped_lock hold(lock_);
    turnGrants_.clear();
    stoppedTurns_.clear();
    drivingTurns_.clear();
  }
  stopDriving();
}

bool Session::isDriving() {
  std::scoped_lock hold(lock_);
  return !drivingTurns_.empty();
}

std::set<std::string> Session::grantsOf(const std::string& turn) {
  std::scoped_lock hold(lock_);
  auto it = turnGrants_.find(turn);
  return it == turnGrants_.end() ? std::set<std::string>{} : it->second;
}

std::set<std::string> Session::alwaysAllowed() {
  std::scoped_lock hold(lock_);
  return alwaysAllowed_;
}

bool Session::screenControl() {
  std::scoped_lock hold(lock_);
  return screenControl_;
}

int Session::runningInputs() {
  std::scoped_lock hold(lock_);
  return runningInputs_;
}

}  // namespace vellora
