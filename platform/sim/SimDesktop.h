// A whole simulated desktop for tests: one of each simulated service on one
// virtual clock. Tests reach the pieces directly to build the scene and to
// read what the helper did. Owns every piece; lives as long as the test.
#pragma once

#include "platform/Platform.h"
#include "platform/sim/SimAccessibility.h"
#include "platform/sim/SimEventTap.h"
#include "platform/sim/SimEvents.h"
#include "platform/sim/SimLoop.h"
#include "platform/sim/SimScreenCapture.h"
#include "platform/sim/SimScreens.h"
#include "platform/sim/SimUi.h"
#include "platform/sim/SimWindowServer.h"
#include "platform/sim/SimWorkspace.h"

namespace vellora::sim {

class SimDesktop {
 public:
  SimDesktop() = default;
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  SimLoop loop;
  SimAccessibility accessibility;
  SimWindowServer windows;
  SimWorkspace workspace;
  SimScreenCapture capture;
  SimScreens screens;
  SimEvents events;
  SimEventTap eventTap;
  SimUi ui;

  Platform platform() {
    return Platform{loop, loop, accessibility, windows, workspace, capture, screens, events, eventTap, ui};
  }
};

}  // namespace vellora::sim
