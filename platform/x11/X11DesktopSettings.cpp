#include "platform/x11/X11DesktopSettings.h"

#include <gio/gio.h>
#include <glib.h>

#include <cstdlib>
#include <string_view>

namespace vellora::x11 {

namespace {

struct SettingsEntry {
  // A name XDG_CURRENT_DESKTOP lists for the desktop.
  std::string_view desktop;
  std::string_view name;
  std::string_view switchName;
  // The program and the arguments that open its accessibility page.
  std::vector<const char*> command;
  // Desktop IDs and lower-cased WM_CLASS names its windows are known by.
  std::vector<std::string> identifiers;
};

// Each desktop's own accessibility settings. GNOME's settings daemon turns
// the bus's switch on with the screen reader or the screen keyboard; XFCE
// and MATE have an "Enable assistive technologies" box for it.
const std::vector<SettingsEntry>& entries() {
  static const std::vector<SettingsEntry> table{
      {"GNOME",
       "Settings",
       "the screen reader or the screen keyboard",
       {"gnome-control-center", "universal-access"},
       {"org.gnome.Settings", "gnome-control-center"}},
      {"Budgie",
       "Budgie Control Center",
       "the screen reader or the screen keyboard",
       {"budgie-control-center", "universal-access"},
       {"org.buddiesofbudgie.ControlCenter", "budgie-control-center"}},
      {"X-Cinnamon",
       "System Settings",
       "the screen reader or the on-screen keyboard",
       {"cinnamon-settings", "universal-access"},
       {"cinnamon-settings", "cinnamon-settings-universal-access"}},
      {"XFCE",
       "Accessibility",
       "\"Enable assistive technologies\"",
       {"xfce4-accessibility-settings"},
       {"xfce4-accessibility-settings", "xfce-accessibility-settings"}},
      {"MATE",
       "Assistive Technologies",
       "\"Enable assistive technologies\"",
       {"mate-at-properties"},
       {"mate-at-properties"}},
      {"KDE",
       "System Settings",
       "the screen reader",
       {"systemsettings", "kcm_access"},
       {"systemsettings", "org.kde.systemsettings", "kdesystemsettings"}},
  };
  return table;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The entry of the running desktop whose program is installed.
const SettingsEntry* runningDesktopsEntry() {
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  if (!current) return nullptr;
  std::string_view rest = current;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view desktop = rest.substr(0, colon);
    for (const SettingsEntry& entry : entries()) {
      if (!sameName(entry.desktop, desktop)) continue;
      gchar* program = g_find_program_in_path(entry.command.front());
      bool installed = program != nullptr;
      g_free(program);
      if (installed) return &entry;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return nullptr;
}

}  // namespace

std::optional<AccessibilitySettingsApp> X11DesktopSettings::accessibilitySettings() {
  const SettingsEntry* entry = runningDesktopsEntry();
  if (!entry) return std::nullopt;
  return AccessibilitySettingsApp{std::string(entry->name), std::string(entry->switchName), entry->identifiers};
}

bool X11DesktopSettings::openAccessibilitySettings() {
  const SettingsEntry* entry = runningDesktopsEntry();
  if (!entry) return false;
  std::vector<gchar*> argv;
  for (const char* word : entry->command) argv.push_back(const_cast<gchar*>(word));
  argv.push_back(nullptr);
  // Detached: the settings outlive the guide, and the helper never waits
  // for them.
  GError* error = nullptr;
  gboolean started = g_spawn_async(
      nullptr, argv.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  return started;
}

bool X11DesktopSettings::turnOnAccessibility() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                  g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace vellora::x11
