// An application's bulk cache: fetched once per walk where it is worth it,
// and what the process remembers of each application's.
#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiReader.h"

namespace vellora::x11 {
namespace atspi {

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

}  // namespace atspi

namespace {

// Beyond this many objects, an application's bulk cache costs it more than
// reading what a walk shows one object at a time.
constexpr std::size_t maxCachedItems = 4096;

}  // namespace

void AtSpiReader::fetchCaches(const std::vector<Element>& elements) {
  if (!useCache_) return;
  std::vector<std::string> services;
  for (const auto& e : elements) {
    if (e.service.empty() || isDead(e.service) || !cacheTried_.insert(e.service).second) continue;
    walked_.insert(e.service);
    if (atspi::bulkCache(bus_, e.service) == atspi::BulkCache::usable) services.push_back(e.service);
  }
  if (services.empty()) return;
  int ms = 0;
  for (const auto& s : services) ms = std::max(ms, timeout(s));
  Pipeline calls(bus_, ms);
  for (const auto& s : services)
    calls.add({s, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems", nullptr, "(a((so)(so)(so)iiassusau))"});
  calls.wait();
  for (std::size_t i = 0; i < services.size(); ++i) {
    Reply& reply = calls.reply(i);
    if (reply.result == CallResult::timedOut) {
      dead_.insert(services[i]);
      atspi::rememberBulkCache(bus_, services[i], atspi::BulkCache::tooLarge);
    }
    if (reply.noSuchMethod) atspi::rememberBulkCache(bus_, services[i], atspi::BulkCache::absent);
    if (!reply) continue;  // no bulk cache here (not switched on yet, or another toolkit): read one by one
    GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
    // An application that has grown this big is read one object at a time
    // from now on: listing it all costs more than what a walk shows.
    if (g_variant_n_children(array) > maxCachedItems)
      atspi::rememberBulkCache(bus_, services[i], atspi::BulkCache::tooLarge);
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    std::map<std::string, std::map<int, Element>> byParent;
    std::map<std::string, int> counts;
    while (GVariant* entry = g_variant_iter_next_value(&iter)) {
      GVariant* self = g_variant_get_child_value(entry, 0);
      GVariant* parent = g_variant_get_child_value(entry, 2);
      gint32 index = 0, count = 0;
      GVariantIter* ifaces = nullptr;
      GVariantIter* states = nullptr;
      const gchar* name = nullptr;
      const gchar* description = nullptr;
      guint32 role = 0;
      g_variant_get(entry, "(@(so)@(so)@(so)iias&su&sau)", nullptr, nullptr, nullptr, &index, &count, &ifaces, &name,
                    &role, &description, &states);
      Element e = atspi::reference(self);
      Item item;
      item.role = role;
      item.name = name ? name : "";
      item.interfaces = atspi::interfaceBits(ifaces);
      item.states = atspi::stateBits(states);
      item.parent = atspi::reference(parent);
      item.childCount = count;
      item.indexInParent = index;
      item.fromCache = true;
      g_variant_iter_free(ifaces);
      g_variant_iter_free(states);
      g_variant_unref(self);
      g_variant_unref(parent);
      g_variant_unref(entry);
      if (!e) continue;
      if (item.parent && index >= 0) byParent[key(item.parent)][index] = e;
      counts[key(e)] = count;
      descriptions_[key(e)] = description ? description : "";
      items_[key(e)] = std::move(item);
    }
    g_variant_unref(array);
    // Children come from the cache only where it holds all of them in order;
    // elsewhere (menus, objects that manage their descendants) they are
    // asked for.
    for (const auto& [parentKey, count] : counts) {
      if (count < 0) continue;
      auto it = byParent.find(parentKey);
      std::size_t have = it == byParent.end() ? 0 : it->second.size();
      if (have != static_cast<std::size_t>(count)) continue;
      std::vector<Element> kids;
      bool inOrder = true;
      int expect = 0;
      if (it != byParent.end())
        for (const auto& [index, child] : it->second) {
          inOrder = inOrder && index == expect++;
          kids.push_back(child);
        }
      if (inOrder) cachedChildren_[parentKey] = std::move(kids);
    }
  }
}

}  // namespace vellora::x11
