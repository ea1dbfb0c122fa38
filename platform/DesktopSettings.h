// The desktop's own ways for a person to let the helper in: the switch that
// turns accessibility on for applications, the settings application that
// shows it, and whether capturing the screen needs the person's consent at
// all. Main thread (the permission guide); every call asks the system
// afresh. Nothing throws: what cannot be done answers false or none.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vellora {

// The desktop's settings application, opened on its accessibility page.
struct AccessibilitySettingsApp {
  // What the person knows it by ("Settings", "System Settings").
  std::string name;
  // What to switch on there, as the page names it ("the screen reader").
  std::string switchName;
  // The identifiers its windows run under (RunningApp::bundleIdentifier),
  // so the guide can find its window.
  std::vector<std::string> identifiers;
};

class DesktopSettings {
 public:
  virtual ~DesktopSettings() = default;

  // The running desktop's accessibility settings, when installed.
  virtual std::optional<AccessibilitySettingsApp> accessibilitySettings() = 0;
  // Starts them on the accessibility page; false when nothing could start.
  virtual bool openAccessibilitySettings() = 0;
  // Turns accessibility on for every application, at the person's request;
  // false when the desktop refused or did not answer.
  virtual bool turnOnAccessibility() = 0;
  // False where any program may capture the screen (X11): the guide then
  // never asks for it.
  virtual bool screenRecordingNeedsConsent() = 0;
};

}  // namespace vellora
