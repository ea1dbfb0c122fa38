#include "platform/sim/SimAccessibility.h"

#include <algorithm>

namespace vellora::sim {

namespace {

std::optional<Rect> frameOf(const std::map<std::string, AxValue>& attributes) {
  auto p = attributes.find(axattr::position);
  auto s = attributes.find(axattr::size);
  if (p == attributes.end() || s == attributes.end()) return std::nullopt;
  auto* point = std::get_if<Point>(&p->second);
  auto* size = std::get_if<Size>(&s->second);
  if (!point || !size) return std::nullopt;
  return Rect{point->x, point->y, size->width, size->height};
}

void append(std::map<std::string, AxValue>& attributes, const char* name, const Element& element) {
  auto& slot = attributes[name];
  if (!std::holds_alternative<std::vector<Element>>(slot)) slot = std::vector<Element>{};
  std::get<std::vector<Element>>(slot).push_back(element);
}

void erase(std::map<std::string, AxValue>& attributes, const char* name, const Element& element) {
  auto it = attributes.find(name);
  if (it == attributes.end()) return;
  if (auto* list = std::get_if<std::vector<Element>>(&it->second)) std::erase(*list, element);
}

}  // namespace

Element SimAccessibility::addApplication(pid_t pid) {
  Element app = application(pid);
  std::scoped_lock hold(lock_);
  auto [it, added] = elements_.try_emplace(app.path);
  if (added) {
    it->second.pid = pid;
    it->second.attributes[axattr::role] = std::string("AXApplication");
    it->second.attributes[axattr::windows] = std::vector<Element>{};
    it->second.attributes[axattr::children] = std::vector<Element>{};
  }
  processes_[pid];
  if (std::find(order_.begin(), order_.end(), pid) == order_.end()) order_.push_back(pid);
  return app;
}

Element SimAccessibility::add(pid_t pid, const std::optional<Element>& parent, const SimNode& node) {
  std::scoped_lock hold(lock_);
  Element element{"sim", "/app/" + std::to_string(pid) + "/" + std::to_string(nextId_++)};
  Record record;
  record.pid = pid;
  record.parent = parent;
  record.attributes[axattr::role] = node.role;
  if (node.title) record.attributes[axattr::title] = *node.title;
  if (node.description) record.attributes[axattr::description] = *node.description;
  if (node.value) record.attributes[axattr::value] = *node.value;
  if (node.frame) {
    record.attributes[axattr::position] = node.frame->origin();
    record.attributes[axattr::size] = Size{node.frame->width, node.frame->height};
  }
  record.attributes[axattr::children] = std::vector<Element>{};
  if (parent) {
    record.attributes[axattr::parent] = *parent;
    auto it = elements_.find(parent->path);
    if (it != elements_.end()) {
      append(it->second.attributes, axattr::children, element);
      auto window = it->second.attributes.find(axattr::window);
      if (window != it->second.attributes.end()) record.attributes[axattr::window] = window->second;
    }
  }
  elements_[element.path] = std::move(record);
  return element;
}

Element SimAccessibility::addWindow(pid_t pid, const SimNode& node, bool minimized) {
  Element app = addApplication(pid);
  SimNode windowNode = node;
  if (windowNode.role.empty()) windowNode.role = "AXWindow";
  Element window = add(pid, app, windowNode);
  std::scoped_lock hold(lock_);
  auto& record = elements_[window.path];
  record.attributes[axattr::window] = window;
  record.attributes[axattr::minimized] = minimized;
  append(elements_[app.path].attributes, axattr::windows, window);
  return window;
}

Element SimAccessibility::addChild(const Element& parent, const SimNode& node) {
  pid_t owner = 0;
  {
    std::scoped_lock hold(lock_);
    auto it = elements_.find(parent.path);
    if (it != elements_.end()) owner = it->second.pid;
  }
  return add(owner, parent, node);
}

void SimAccessibility::set(const Element& element, const std::string& attribute, std::optional<AxValue> value) {
  std::scoped_lock hold(lock_);
  auto it = elements_.find(element.path);
  if (it == elements_.end()) return;
  it->second.failures.erase(attribute);
  if (value)
    it->second.attributes[attribute] = std::move(*value);
  else
    it->second.attributes.erase(attribute);
}

void SimAccessibility::failRead(const Element& element, const std::string& attribute, int status) {
  std::scoped_lock hold(lock_);
  auto it = elements_.find(element.path);
  if (it != elements_.end()) it->second.failures[attribute] = status;
}

void SimAccessibility::remove(const Element& element) {
  std::scoped_lock hold(lock_);
  auto it = elements_.find(element.path);
  if (it == elements_.end()) return;
  if (it->second.parent) {
    auto parent = elements_.find(it->second.parent->path);
    if (parent != elements_.end()) {
      erase(parent->second.attributes, axattr::children, element);
      erase(parent->second.attributes, axattr::windows, element);
    }
  }
  std::vector<Element> doomed{element};
  while (!doomed.empty()) {
    Element next = doomed.back();
    doomed.pop_back();
    auto found = elements_.find(next.path);
    if (found == elements_.end()) continue;
    auto kids = found->second.attributes.find(axattr::children);
    if (kids != found->second.attributes.end())
      if (auto* list = std::get_if<std::vector<Element>>(&kids->second))
        doomed.insert(doomed.end(), list->begin(), list->end());
    elements_.erase(found);
  }
}

void SimAccessibility::setFocusedWindow(pid_t pid, std::optional<Element> window) {
  Element app = addApplication(pid);
  std::scoped_lock hold(lock_);
  auto& record = elements_[app.path];
  if (window) {
    record.failures.erase(axattr::focusedWindow);
    record.attributes[axattr::focusedWindow] = *window;
  } else {
    record.attributes.erase(axattr::focusedWindow);
    record.failures[axattr::focusedWindow] = axstatus::noValue;
  }
}

void SimAccessibility::setHung(pid_t pid, bool hung) {
  std::scoped_lock hold(lock_);
  processes_[pid].hung = hung;
}

void SimAccessibility::setAction(const Element& element, const std::string& action, int status,
                                 std::function<void()> effect) {
  std::scoped_lock hold(lock_);
  auto it = elements_.find(element.path);
  if (it != elements_.end()) it->second.actions[action] = Action{status, std::move(effect)};
}

void SimAccessibility::setElementAtPosition(std::optional<AxRead> answer) {
  std::scoped_lock hold(lock_);
  atPosition_ = std::move(answer);
}

void SimAccessibility::raise(pid_t pid) {
  std::scoped_lock hold(lock_);
  std::erase(order_, pid);
  order_.insert(order_.begin(), pid);
}

std::vector<std::pair<Element, std::string>> SimAccessibility::performedActions() {
  std::scoped_lock hold(lock_);
  return performed_;
}

std::vector<std::pair<Element, std::string>> SimAccessibility::setAttributes() {
  std::scoped_lock hold(lock_);
  return setAttributes_;
}

double SimAccessibility::messagingTimeout(pid_t pid) {
  std::scoped_lock hold(lock_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? Process{}.timeout : it->second.timeout;
}

double SimAccessibility::waitedSeconds() {
  std::scoped_lock hold(lock_);
  return waited_;
}

int SimAccessibility::callCount() {
  std::scoped_lock hold(lock_);
  return calls_;
}

std::optional<double> SimAccessibility::stall(pid_t pid) {
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.hung) return std::nullopt;
  waited_ += it->second.timeout;
  return it->second.timeout;
}

void SimAccessibility::wait(double seconds) {
  if (Clock* c = clock.load()) c->sleep(seconds);
}

void SimAccessibility::setMessagingTimeout(const Element& application, double seconds) {
  std::scoped_lock hold(lock_);
  auto it = elements_.find(application.path);
  if (it != elements_.end()) processes_[it->second.pid].timeout = seconds;
}

AxRead SimAccessibility::copyAttribute(const Element& element, const std::string& attribute) {
  std::optional<double> stalled;
  AxRead out;
  {
    std::scoped_lock hold(lock_);
    ++calls_;
    auto it = elements_.find(element.path);
    if (element.service != "sim" || it == elements_.end()) return {axstatus::invalidElement, {}};
    stalled = stall(it->second.pid);
    if (!stalled) {
      const Record& record = it->second;
      auto failure = record.failures.find(attribute);
      auto value = record.attributes.find(attribute);
      if (failure != record.failures.end())
        out = {failure->second, {}};
      else if (value == record.attributes.end())
        out = {axstatus::attributeUnsupported, {}};
      else
        out = {axstatus::success, value->second};
    }
  }
  if (stalled) {
    wait(*stalled);
    return {axstatus::cannotComplete, {}};
  }
  return out;
}

int SimAccessibility::setAttribute(const Element& element, const std::string& attribute, bool value) {
  std::optional<double> stalled;
  {
    std::scoped_lock hold(lock_);
    ++calls_;
    setAttributes_.emplace_back(element, attribute);
    auto it = elements_.find(element.path);
    if (it == elements_.end()) return axstatus::invalidElement;
    stalled = stall(it->second.pid);
    if (!stalled) {
      it->second.attributes[attribute] = value;
      if (attribute == axattr::frontmost && value) {
        std::erase(order_, it->second.pid);
        order_.insert(order_.begin(), it->second.pid);
      }
    }
  }
  if (stalled) {
    wait(*stalled);
    return axstatus::cannotComplete;
  }
  return axstatus::success;
}

int SimAccessibility::performAction(const Element& element, const std::string& action) {
  std::optional<double> stalled;
  Action done{axstatus::actionUnsupported, {}};
  {
    std::scoped_lock hold(lock_);
    ++calls_;
    auto it = elements_.find(element.path);
    if (it == elements_.end()) return axstatus::invalidElement;
    performed_.emplace_back(element, action);
    stalled = stall(it->second.pid);
    auto found = it->second.actions.find(action);
    if (!stalled && found != it->second.actions.end()) done = found->second;
  }
  if (stalled) {
    wait(*stalled);
    return axstatus::cannotComplete;
  }
  if (done.effect) done.effect();
  return done.status;
}

std::optional<Element> SimAccessibility::hit(const Element& element, Point p) {
  auto it = elements_.find(element.path);
  if (it == elements_.end()) return std::nullopt;
  auto frame = frameOf(it->second.attributes);
  if (!frame || !frame->contains(p)) return std::nullopt;
  auto kids = it->second.attributes.find(axattr::children);
  if (kids != it->second.attributes.end())
    if (auto* list = std::get_if<std::vector<Element>>(&kids->second))
      for (const auto& child : *list)
        if (auto deeper = hit(child, p)) return deeper;
  return element;
}

AxRead SimAccessibility::elementAtPosition(const Element&, float x, float y) {
  std::optional<double> stalled;
  Element found;
  {
    std::scoped_lock hold(lock_);
    ++calls_;
    if (atPosition_) return *atPosition_;
    Point p{x, y};
    for (pid_t pid : order_) {
      auto app = elements_.find(application(pid).path);
      if (app == elements_.end()) continue;
      auto windows = app->second.attributes.find(axattr::windows);
      auto* list =
          windows == app->second.attributes.end() ? nullptr : std::get_if<std::vector<Element>>(&windows->second);
      if (!list) continue;
      for (const auto& window : *list) {
        auto record = elements_.find(window.path);
        if (record == elements_.end()) continue;
        auto minimized = record->second.attributes.find(axattr::minimized);
        if (minimized != record->second.attributes.end() && minimized->second == AxValue(true)) continue;
        if (auto deepest = hit(window, p)) {
          found = *deepest;
          break;
        }
      }
      if (found) {
        stalled = stall(pid);
        break;
      }
    }
  }
  if (stalled) {
    wait(*stalled);
    return {axstatus::cannotComplete, {}};
  }
  if (!found) return {axstatus::noValue, {}};
  return {axstatus::success, found};
}

int SimAccessibility::pid(const Element& element, pid_t& out) {
  std::scoped_lock hold(lock_);
  auto it = elements_.find(element.path);
  if (element.service != "sim" || it == elements_.end()) return axstatus::invalidElement;
  out = it->second.pid;
  return axstatus::success;
}

void SimAccessibility::setExposesTree(pid_t pid, bool exposes) {
  std::scoped_lock hold(lock_);
  if (exposes)
    withoutTree_.erase(pid);
  else
    withoutTree_.insert(pid);
}

void SimAccessibility::setScreenBounds(std::optional<Rect> bounds) {
  std::scoped_lock hold(lock_);
  screen_ = bounds;
}

bool SimAccessibility::exposesTree(const Element& application) {
  std::scoped_lock hold(lock_);
  auto it = elements_.find(application.path);
  return it == elements_.end() || !withoutTree_.count(it->second.pid);
}

std::optional<Rect> SimAccessibility::screenBounds() {
  std::scoped_lock hold(lock_);
  return screen_;
}

}  // namespace vellora::sim
