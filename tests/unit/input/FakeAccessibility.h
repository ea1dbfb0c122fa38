// Models the accessibility answers the input checks and the focus watch read:
// per-element attributes (or failing reads), element owners, one hit-test
// answer, settable attributes and actions with effects. Counts every call so
// tests can tell what was asked. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Accessibility.h"

namespace vellora::testing {

class FakeAccessibility final : public Accessibility {
 public:
  bool trusted = true;
  // Runs after every setAttribute (say, the application coming forward).
  std::function<void(const Element&, const std::string&)> onSet;

  static Element element(const std::string& path) { return {"fake", path}; }

  void set(const Element& e, const std::string& attribute, AxValue value) {
    std::scoped_lock hold(lock_);
    reads_[{e.path, attribute}] = AxRead{axstatus::success, std::move(value)};
  }
  void fail(const Element& e, const std::string& attribute, int status) {
    std::scoped_lock hold(lock_);
    reads_[{e.path, attribute}] = AxRead{status, {}};
  }
  void setFrame(const Element& e, Rect r) {
    set(e, axattr::position, Point{r.x, r.y});
    set(e, axattr::size, Size{r.width, r.height});
  }
  void setOwner(const Element& e, pid_t pid) {
    std::scoped_lock hold(lock_);
    owners_[e.path] = pid;
  }
  void setAt(AxRead answer) {
    std::scoped_lock hold(lock_);
    at_ = std::move(answer);
  }
  void setAction(const Element& e, const std::string& action, int status, std::function<void()> effect = {}) {
    std::scoped_lock hold(lock_);
    actions_[{e.path, action}] = {status, std::move(effect)};
  }
  // The application's focused window, as AXFocusedWindow of its element.
  void focus(pid_t pid, const Element& window) { set(application(pid), axattr::focusedWindow, window); }

  std::vector<std::string> log() {
    std::scoped_lock hold(lock_);
    return log_;
  }
  void clearLog() {
    std::scoped_lock hold(lock_);
    log_.clear();
  }

  bool isProcessTrusted() override { return trusted; }
  Element application(pid_t pid) override { return element("/app/" + std::to_string(pid)); }
  Element systemWide() override { return element("/system-wide"); }
  void setMessagingTimeout(const Element& e, double seconds) override {
    note("timeout " + e.path + " " + std::to_string(seconds));
  }
  AxRead copyAttribute(const Element& e, const std::string& attribute) override {
    note("read " + e.path + " " + attribute);
    std::scoped_lock hold(lock_);
    auto it = reads_.find({e.path, attribute});
    return it == reads_.end() ? AxRead{axstatus::attributeUnsupported, {}} : it->second;
  }
  int setAttribute(const Element& e, const std::string& attribute, bool value) override {
    note("set " + e.path + " " + attribute + (value ? " true" : " false"));
    if (onSet) onSet(e, attribute);
    return axstatus::success;
  }
  int performAction(const Element& e, const std::string& action) override {
    note("action " + e.path + " " + action);
    std::pair<int, std::function<void()>> found{axstatus::actionUnsupported, {}};
    {
      std::scoped_lock hold(lock_);
      auto it = actions_.find({e.path, action});
      if (it != actions_.end()) found = it->second;
    }
    if (found.second) found.second();
    return found.first;
  }
  AxRead elementAtPosition(const Element&, float x, float y) override {
    note("hit " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)));
    std::scoped_lock hold(lock_);
    return at_;
  }
  int pid(const Element& e, pid_t& out) override {
    std::scoped_lock hold(lock_);
    auto it = owners_.find(e.path);
    if (it == owners_.end()) return axstatus::failure;
    out = it->second;
    return axstatus::success;
  }

 private:
  void note(std::string line) {
    std::scoped_lock hold(lock_);
    log_.push_back(std::move(line));
  }

  std::mutex lock_;
  std::map<std::pair<std::string, std::string>, AxRead> reads_;
  std::map<std::string, pid_t> owners_;
  std::map<std::pair<std::string, std::string>, std::pair<int, std::function<void()>>> actions_;
  AxRead at_;
  std::vector<std::string> log_;
};

}  // namespace vellora::testing
