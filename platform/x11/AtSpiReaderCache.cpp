// What the process remembers of each application's bulk cache.
#include <gio/gio.h>

#include <map>
#include <mutex>

#include "platform/x11/AtSpiReader.h"

namespace vellora::x11::atspi {

namespace {

struct Memory {
  std::mutex lock;
  std::map<std::string, BulkCache> known;
};

Memory& memory() {
  // Never destroyed: a request may still read while the process ends.
  static auto* m = new Memory;
  return *m;
}

// A unique bus name is never given twice by one bus, and a new bus has a
// new GUID: the two name one application for the life of its connection.
std::string keyOf(GDBusConnection* bus, const std::string& service) {
  const gchar* guid = bus ? g_dbus_connection_get_guid(bus) : nullptr;
  return std::string(guid ? guid : "") + '\n' + service;
}

}  // namespace

BulkCache bulkCache(GDBusConnection* bus, const std::string& service) {
  Memory& m = memory();
  std::scoped_lock hold(m.lock);
  auto it = m.known.find(keyOf(bus, service));
  return it == m.known.end() ? BulkCache::unknown : it->second;
}

void rememberBulkCache(GDBusConnection* bus, const std::string& service, BulkCache what) {
  Memory& m = memory();
  std::scoped_lock hold(m.lock);
  BulkCache& known = m.known[keyOf(bus, service)];
  if (what != BulkCache::usable || known == BulkCache::unknown) known = what;
}

}  // namespace vellora::x11::atspi
