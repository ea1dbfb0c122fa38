// Accessibility on AT-SPI, spoken over D-Bus with GDBus on the backend's
// private accessibility-bus connection (never libatspi, which fights GTK for
// the main context). Safe from any thread; every call is bounded by a
// timeout. Failures come back as statuses.
#pragma once

#include "platform/Accessibility.h"

namespace vellora::x11 {

class X11Context;

class X11Accessibility final : public Accessibility {
 public:
  explicit X11Accessibility(X11Context& context);

  // The accessibility bus answers, its registry answers, and the desktop has
  // accessibility switched on (org.a11y.Status IsEnabled, or
  // ScreenReaderEnabled, which the bus launcher only sets together with it).
  // Asked afresh on every call.
  bool isProcessTrusted() override;

  Element application(pid_t pid) override;
  Element systemWide() override;
  void setMessagingTimeout(const Element& application, double seconds) override;
  AxRead copyAttribute(const Element& element, const std::string& attribute) override;
  int setAttribute(const Element& element, const std::string& attribute, bool value) override;
  int performAction(const Element& element, const std::string& action) override;
  AxRead elementAtPosition(const Element& systemWide, float x, float y) override;
  int pid(const Element& element, pid_t& out) override;

 private:
  X11Context& context_;
};

}  // namespace vellora::x11
