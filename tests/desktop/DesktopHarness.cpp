#include "tests/desktop/DesktopHarness.h"

#include <gio/gio.h>

#include <cstdlib>

namespace vellora::desktop {

bool onDesktop() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

Helper::Helper(const std::string& socketPath, const std::vector<std::string>& unset)
    : harness::Process({VELLORA_HELPER_BINARY, "--socket", socketPath},
                       harness::ProcessOptions()
                           .streams(harness::Stream::Inherited, harness::Stream::Inherited, harness::Stream::Inherited)
                           .without(unset)) {}

App::App(std::vector<std::string> argv)
    : harness::Process(std::move(argv),
                       harness::ProcessOptions()
                           .streams(harness::Stream::Inherited, harness::Stream::Discarded, harness::Stream::Discarded)
                           .endedBy(SIGTERM)) {}

bool setAccessibilityEnabled(bool enabled) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

}  // namespace vellora::desktop
