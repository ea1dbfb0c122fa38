// The desktop's accessibility settings on Linux: the settings application of
// the running desktop (named by XDG_CURRENT_DESKTOP) opened on its
// accessibility page when it is installed, and the AT-SPI bus's switch
// (org.a11y.Status IsEnabled) turned on directly at the person's request.
// Screen capture needs no consent on X11. Main thread; calls block at most
// two seconds on the session bus.
#pragma once

#include "platform/DesktopSettings.h"

namespace vellora::x11 {

class X11DesktopSettings final : public DesktopSettings {
 public:
  std::optional<AccessibilitySettingsApp> accessibilitySettings() override;
  bool openAccessibilitySettings() override;
  bool turnOnAccessibility() override;
  bool screenRecordingNeedsConsent() override { return false; }
};

}  // namespace vellora::x11
