// The session on the simulated input desktop: Notes (pid 100) granted in
// turn "t1", frontmost, with two windows side by side that both the window
// list and the capture service show, and one accessibility element per
// window. For request-level tests of where input may go.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "session/Session.h"
#include "tests/unit/input/InputScene.h"
#include "tests/unit/session/FakePresenter.h"

namespace vellora::testing {

class SessionScene : public InputScene {
 public:
  RecordingOverlay overlay;
  RecordingGuide guide;
  std::shared_ptr<Session> session = Session::create(platform, overlay, guide);

  // Window 7 in front, window 8 behind it, both of Notes.
  Element mainWindow = FakeAccessibility::element("/win/main");
  Element otherWindow = FakeAccessibility::element("/win/other");
  Rect mainFrame{0, 0, 500, 600};
  Rect otherFrame{500, 0, 500, 600};

  void SetUp() override {
    front(notesPid);
    windows({{7, notesPid, mainFrame}, {8, notesPid, otherFrame}});
    ax.setFrame(mainWindow, mainFrame);
    ax.setFrame(otherWindow, otherFrame);
    ax.set(mainWindow, axattr::title, std::string("Main"));
    ax.set(otherWindow, axattr::title, std::string("Other"));
    ax.set(ax.application(notesPid), axattr::windows, std::vector<Element>{mainWindow, otherWindow});
    ax.set(ax.application(notesPid), axattr::children, std::vector<Element>{mainWindow, otherWindow});
    ax.focus(notesPid, mainWindow);
    under(notesPid, mainWindow);
    desktop.capture.setDisplays({{1, {0, 0, 1000, 600}}});
    desktop.capture.setMainDisplay(1);
    desktop.capture.setApplications({{notesPid, notes.appId}});
    sim::SimCaptureWindow front, behind;
    front.id = 7, front.owner = notesPid, front.frame = mainFrame;
    behind.id = 8, behind.owner = notesPid, behind.frame = otherFrame;
    desktop.capture.setWindows({front, behind});
    ASSERT_EQ(outcome({{"op", "grant"}, {"app", notes.appId}}), "ok");
  }

  // Events that reach the application: anything but a pointer move.
  std::size_t delivered() {
    std::size_t n = 0;
    for (const SyntheticEvent& e : desktop.events.posted())
      if (e.kind != SyntheticEvent::Kind::mouse || e.mouseType != mouse::moved) ++n;
    return n;
  }

  // "ok", or the failure's code and message.
  std::string outcome(Json r) {
    if (!r.contains("turn")) r["turn"] = "t1";
    Json response = session->handle(r.dump());
    desktop.loop.runUntilIdle();
    if (response.value("ok", false)) return "ok";
    return response["error"]["code"].get<std::string>() + ": " + response["error"]["message"].get<std::string>();
  }
};

}  // namespace vellora::testing
