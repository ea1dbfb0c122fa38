#include "platform/x11/X11Accessibility.h"

#include <gio/gio.h>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

namespace {

// Each step of the permission check; a desktop whose bus hangs must not hold
// the caller for long.
constexpr double busTimeoutSeconds = 1.0;
constexpr int callTimeoutMilliseconds = 1000;

bool statusFlag(GVariant* properties, const char* name) {
  gboolean value = FALSE;
  return g_variant_lookup(properties, name, "b", &value) && value;
}

}  // namespace

X11Accessibility::X11Accessibility(X11Context& context) : context_(context) {}

bool X11Accessibility::isProcessTrusted() {
  auto session = context_.sessionBus(busTimeoutSeconds);
  if (!session) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                  "GetAll", g_variant_new("(s)", "org.a11y.Status"), G_VARIANT_TYPE("(a{sv})"),
                                  G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr, nullptr);
  if (!reply) return false;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  bool enabled = statusFlag(properties, "IsEnabled") || statusFlag(properties, "ScreenReaderEnabled");
  g_variant_unref(properties);
  g_variant_unref(reply);
  if (!enabled) return false;

  auto bus = context_.accessibilityBus(busTimeoutSeconds);
  if (!bus) return false;
  // The registry is started on demand by the bus; letting this call start it
  // is what any accessibility client does first.
  GVariant* pong = g_dbus_connection_call_sync(bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, callTimeoutMilliseconds, nullptr, nullptr);
  if (!pong) return false;
  g_variant_unref(pong);
  return true;
}

// Reading and driving elements is not built yet: every element is missing and
// every read fails, which callers treat as an application that does not
// answer.
Element X11Accessibility::application(pid_t) { return {}; }
Element X11Accessibility::systemWide() { return {}; }
void X11Accessibility::setMessagingTimeout(const Element&, double) {}
AxRead X11Accessibility::copyAttribute(const Element&, const std::string&) { return {axstatus::failure, {}}; }
int X11Accessibility::setAttribute(const Element&, const std::string&, bool) { return axstatus::failure; }
int X11Accessibility::performAction(const Element&, const std::string&) { return axstatus::failure; }
AxRead X11Accessibility::elementAtPosition(const Element&, float, float) { return {axstatus::failure, {}}; }
int X11Accessibility::pid(const Element&, pid_t&) { return axstatus::failure; }

}  // namespace vellora::x11
