// A simulated desktop for the input tests: the simulated clock, workspace,
// window list and event recorder, with the fake accessibility service in
// place of the simulated one. One target application ("Notes", pid 100) and
// helpers to put another application or the host in front.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "input/FocusWatch.h"
#include "input/Input.h"
#include "platform/sim/SimDesktop.h"
#include "tests/unit/input/FakeAccessibility.h"

namespace vellora::testing {

class InputScene : public ::testing::Test {
 public:
  static constexpr pid_t notesPid = 100;
  static constexpr pid_t mailPid = 200;

  sim::SimDesktop desktop;
  FakeAccessibility ax;
  Platform platform{
      desktop.loop,   desktop.loop,     ax,        desktop.windows, desktop.workspace, desktop.capture, desktop.screens,
      desktop.events, desktop.eventTap, desktop.ui};
  std::shared_ptr<FocusWatch> focus = FocusWatch::create(ax, desktop.loop, desktop.loop);
  std::vector<Point> clickThrough;
  Input::Delivery delivery{platform, [this](Point p) {
                             clickThrough.push_back(p);
                             ax.clearLog();
                           }};
  bool stopped = false;
  ResolvedApp notes{"org.example.Notes", "Notes", notesPid};

  InputTarget target(std::optional<std::uint32_t> window = std::nullopt) {
    return InputTarget{"t1", notes, window, focus, [this] { return stopped; }};
  }

  static RunningApp running(pid_t pid, std::optional<std::string> id, std::optional<std::string> name, bool active) {
    RunningApp app;
    app.pid = pid;
    app.bundleIdentifier = std::move(id);
    app.localizedName = std::move(name);
    app.isActive = active;
    return app;
  }
  // Exactly one application is frontmost (or none, with pid 0).
  void front(pid_t pid, std::optional<std::string> id = std::nullopt, std::optional<std::string> name = "Mail") {
    std::vector<RunningApp> apps{running(notesPid, notes.appId, notes.name, pid == notesPid)};
    if (pid != notesPid && pid != 0) apps.push_back(running(pid, std::move(id), std::move(name), true));
    desktop.workspace.setRunning(apps);
  }

  struct Win {
    std::uint32_t id;
    pid_t pid;
    Rect bounds;
    int layer = 0;
  };
  void windows(const std::vector<Win>& list) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& w : list)
      all.push_back({{"kCGWindowNumber", w.id},
                     {"kCGWindowOwnerPID", w.pid},
                     {"kCGWindowLayer", w.layer},
                     {"kCGWindowAlpha", 1.0},
                     {"kCGWindowBounds",
                      {{"X", w.bounds.x}, {"Y", w.bounds.y}, {"Width", w.bounds.width}, {"Height", w.bounds.height}}}});
    desktop.windows.setDescriptions(all);
  }

  // An element at the hit point, owned by `pid`, inside `window`.
  Element under(pid_t pid, std::optional<Element> window = std::nullopt) {
    Element e = FakeAccessibility::element("/hit");
    ax.setOwner(e, pid);
    if (window) ax.set(e, axattr::window, *window);
    ax.setAt(AxRead{axstatus::success, e});
    return e;
  }

  std::vector<SyntheticEvent> posted() { return desktop.events.posted(); }
};

}  // namespace vellora::testing
