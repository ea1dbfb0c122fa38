// The set of system services one backend supplies. Built once in app/ (the
// real desktop) or by a test (the simulated desktop) and borrowed by every
// subsystem for the life of the process; the backend owns all of them.
#pragma once

namespace vellora {

class MainLoop;
class Clock;
class Accessibility;
class WindowServer;
class Workspace;
class ScreenCapture;
class Screens;
class Events;
class EventTap;
class Ui;

struct Platform {
  MainLoop& loop;
  Clock& clock;
  Accessibility& accessibility;
  WindowServer& windows;
  Workspace& workspace;
  ScreenCapture& capture;
  Screens& screens;
  Events& events;
  EventTap& eventTap;
  Ui& ui;
};

}  // namespace vellora
