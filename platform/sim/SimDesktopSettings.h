// Models the desktop's accessibility settings: a settings application the
// test may take away, the switch (which sets the simulated accessibility
// service's trust), and whether screen capture needs consent. Records each
// open and each press of the switch. Main thread only.
#pragma once

#include <optional>
#include <vector>

#include "platform/DesktopSettings.h"
#include "platform/sim/SimAccessibility.h"

namespace vellora::sim {

class SimDesktopSettings final : public DesktopSettings {
 public:
  explicit SimDesktopSettings(SimAccessibility& accessibility) : accessibility_(accessibility) {}

  std::optional<AccessibilitySettingsApp> accessibilitySettings() override { return app; }
  bool openAccessibilitySettings() override {
    ++opened;
    return app.has_value();
  }
  bool turnOnAccessibility() override {
    ++turnedOn;
    if (!switchWorks) return false;
    accessibility_.trusted = true;
    return true;
  }
  bool screenRecordingNeedsConsent() override { return screenRecordingConsent; }

  std::optional<AccessibilitySettingsApp> app =
      AccessibilitySettingsApp{"Settings", "the screen reader", {"com.apple.systempreferences"}};
  bool switchWorks = true;
  bool screenRecordingConsent = true;
  int opened = 0;
  int turnedOn = 0;

 private:
  SimAccessibility& accessibility_;
};

}  // namespace vellora::sim
