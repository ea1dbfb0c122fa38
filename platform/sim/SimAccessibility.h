// Models the accessibility service of a desktop whose trees tests build by
// hand: applications with windows and nested elements carrying any
// attribute, actions with results and side effects, hung applications that
// fail each call after their messaging timeout, and hit tests. Thread-safe;
// action callbacks run outside the lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/MainLoop.h"

namespace vellora::sim {

// What a test says about one element when it adds it. Unset labels are
// unsupported attributes; a frame sets both "AXPosition" and "AXSize".
struct SimNode {
  std::string role;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<AxValue> value;
  std::optional<Rect> frame;
};

class SimAccessibility final : public Accessibility {
 public:
  std::atomic<bool> trusted{true};
  // When set, a call to a hung application sleeps its timeout on this clock.
  std::atomic<Clock*> clock{nullptr};

  // Scene building. Elements of one process share its pid; windows are
  // listed in "AXWindows" in the order they are added (front first) and are
  // their own "AXWindow".
  Element addApplication(pid_t pid);
  Element addWindow(pid_t pid, const SimNode& node, bool minimized = false);
  Element addChild(const Element& parent, const SimNode& node);
  // Sets, replaces or (with std::nullopt) removes one attribute.
  void set(const Element& element, const std::string& attribute, std::optional<AxValue> value);
  // Makes reads of one attribute fail with a status (noValue, failure, …).
  void failRead(const Element& element, const std::string& attribute, int status);
  // The element and everything beneath it stop existing: reads fail.
  void remove(const Element& element);
  void setFocusedWindow(pid_t pid, std::optional<Element> window);
  // A hung application answers nothing: every call fails after its messaging
  // timeout (6 s until one is set, as on macOS).
  void setHung(pid_t pid, bool hung);
  // An action the element supports: its status and what it does.
  void setAction(const Element& element, const std::string& action, int status = axstatus::success,
                 std::function<void()> effect = {});
  // Fixes the hit test's answer; otherwise the deepest element whose frame
  // holds the point is searched through the windows of the front application
  // (the one raised last, else added first) and then the others.
  void setElementAtPosition(std::optional<AxRead> answer);
  void raise(pid_t pid);

  // What the helper did.
  std::vector<std::pair<Element, std::string>> performedActions();
  std::vector<std::pair<Element, std::string>> setAttributes();
  double messagingTimeout(pid_t pid);
  // Seconds spent waiting on hung applications, summed over all calls.
  double waitedSeconds();
  int callCount();

  // Applications without accessibility: their application element answers
  // for its windows only (exposesTree is false).
  void setExposesTree(pid_t pid, bool exposes);
  // The displays' area; none until a test sets it.
  void setScreenBounds(std::optional<Rect> bounds);

  bool isProcessTrusted() override { return trusted; }
  bool exposesTree(const Element& application) override;
  std::optional<Rect> screenBounds() override;
  Element application(pid_t pid) override { return {"sim", "/app/" + std::to_string(pid)}; }
  Element systemWide() override { return {"sim", "/system-wide"}; }
  void setMessagingTimeout(const Element& application, double seconds) override;
  AxRead copyAttribute(const Element& element, const std::string& attribute) override;
  int setAttribute(const Element& element, const std::string& attribute, bool value) override;
  int performAction(const Element& element, const std::string& action) override;
  AxRead elementAtPosition(const Element& systemWide, float x, float y) override;
  int pid(const Element& element, pid_t& out) override;

 private:
  struct Action {
    int status = axstatus::success;
    std::function<void()> effect;
  };
  struct Record {
    pid_t pid = 0;
    std::optional<Element> parent;
    std::map<std::string, AxValue> attributes;
    std::map<std::string, int> failures;
    std::map<std::string, Action> actions;
  };
  struct Process {
    double timeout = 6.0;
    bool hung = false;
  };

  Element add(pid_t pid, const std::optional<Element>& parent, const SimNode& node);
  // Lock held. The timeout to wait when the process is hung, else nullopt.
  std::optional<double> stall(pid_t pid);
  void wait(double seconds);
  std::optional<Element> hit(const Element& element, Point p);  // lock held

  std::mutex lock_;
  std::map<std::string, Record> elements_;  // by path
  std::map<pid_t, Process> processes_;
  std::vector<pid_t> order_;  // front first
  std::optional<AxRead> atPosition_;
  std::set<pid_t> withoutTree_;
  std::optional<Rect> screen_;
  std::vector<std::pair<Element, std::string>> performed_;
  std::vector<std::pair<Element, std::string>> setAttributes_;
  double waited_ = 0;
  int calls_ = 0;
  int nextId_ = 1;
};

}  // namespace vellora::sim
