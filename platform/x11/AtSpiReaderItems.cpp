// What one object is (AtSpiReader::Item), read one property per call, many
// objects at a time; with the extents beside it when the caller will place
// the object, so placing it needs no second round. A walk's item leaves out
// what the object's line cannot show: its description, interfaces and
// states are asked only once its name turns out empty (the states of text
// always, its role name depends on them), on the same chain.
#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiChain.h"
#include "platform/x11/AtSpiReader.h"
#include "platform/x11/AtSpiRoles.h"

namespace vellora::x11 {

namespace {

using atspi::accessibleInterface;
using atspi::propertiesInterface;
using atspi::screenCoordinates;

// The Accessible properties an item holds, read one Get each.
constexpr const char* itemProperties[] = {"Name", "ChildCount", "Parent"};
constexpr std::size_t nameProperty = 0;
constexpr std::size_t countProperty = 1;
constexpr std::size_t parentProperty = 2;
// The answers an item is made from: GetRole, GetInterfaces, GetState and
// the properties, in that order.
constexpr std::size_t perItem = 3 + std::size(itemProperties);

// The value inside a Properties.Get answer "(v)".
VariantRef unboxed(const Reply& r) {
  if (!r) return {};
  GVariant* boxed = nullptr;
  g_variant_get(r.value.get(), "(v)", &boxed);
  return VariantRef(boxed);
}

// The bits of a GetState answer "(au)" and of a GetInterfaces answer "(as)".
std::uint64_t statesIn(const Reply& r) {
  GVariantIter* words = nullptr;
  g_variant_get(r.value.get(), "(au)", &words);
  std::uint64_t bits = atspi::stateBits(words);
  g_variant_iter_free(words);
  return bits;
}
unsigned interfacesIn(const Reply& r) {
  GVariantIter* names = nullptr;
  g_variant_get(r.value.get(), "(as)", &names);
  unsigned bits = atspi::interfaceBits(names);
  g_variant_iter_free(names);
  return bits;
}

}  // namespace

unsigned AtSpiReader::partsFor(std::uint32_t role, unsigned parts) {
  unsigned out = parts & allParts;
  if (parts & valueParts) out |= interfacesPart | (atspi::hasCheckedValue(role) ? statesPart : 0u);
  return out;
}

void AtSpiReader::fetchItems(const std::vector<Element>& elements, bool withExtents, unsigned parts) {
  int ms = 0;
  for (const auto& e : elements)
    if (e) ms = std::max(ms, timeout(e.service));
  if (ms == 0) return;
  // Extents go beside items that are asked for anyway; where the item is
  // known, the caller's own batch asks for them.
  std::vector<Element> missing;
  for (const auto& e : elements) {
    if (!e) continue;
    auto it = items_.find(key(e));
    if (it == items_.end() || (it->second.missing & partsFor(it->second.role, parts))) missing.push_back(e);
  }
  if (missing.empty()) return;
  CallChain chain(bus_, ms);
  askItems(chain, missing, withExtents, parts);
  chain.wait();
}

void AtSpiReader::keepExtents(const Element& element, const Reply& r) {
  settle(element, static_cast<int>(r.result));
  Extents& out = extents_[key(element)];
  out.result = r.result;
  out.unsupported = r.noSuchMethod;
  if (!r) return;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(r.value.get(), "((iiii))", &x, &y, &w, &h);
  out.rect = Rect{double(x), double(y), double(w), double(h)};
}

void AtSpiReader::askParts(CallChain& chain, const Element& e, unsigned parts) {
  const std::string k = key(e);
  auto it = items_.find(k);
  if (it == items_.end() || isDead(e.service)) return;
  parts = partsFor(it->second.role, parts);
  auto ask = [&](Part part, const char* method, const char* type, const char* tag) {
    if (!(it->second.missing & parts & part) || !asking_.insert(k + tag).second) return;
    chain.add({e.service, e.path, accessibleInterface, method, nullptr, type}, [this, e, k, part, tag](Reply& r) {
      asking_.erase(k + tag);
      auto item = items_.find(k);
      // A timeout marks the application; any other answer settles the part
      // (a defunct object's states stay empty).
      if (!settle(e, static_cast<int>(r.result)) && r.result == CallResult::timedOut) return;
      if (item == items_.end()) return;
      item->second.missing &= ~static_cast<unsigned>(part);
      if (!r) return;
      if (part == statesPart)
        item->second.states = statesIn(r);
      else
        item->second.interfaces = interfacesIn(r);
    });
  };
  ask(statesPart, "GetState", "(au)", "\nstates");
  ask(interfacesPart, "GetInterfaces", "(as)", "\ninterfaces");
}

void AtSpiReader::askItems(CallChain& chain, const std::vector<Element>& elements, bool withExtents, unsigned parts,
                           const std::function<void(const Element&)>& ready) {
  for (const auto& e : elements) {
    if (!e || isDead(e.service)) continue;
    const std::string k = key(e);
    const bool askExtents = withExtents && !extents_.count(k) && !asking_.count(k + "\nextents");
    const bool askItem = !items_.count(k) && !asking_.count(k);
    if (!askItem) askParts(chain, e, parts);
    // `ready` runs once both are settled; not for what another call is
    // already asking.
    std::shared_ptr<int> left;
    if (ready) {
      bool busy = (withExtents && !extents_.count(k) && !askExtents) || (!items_.count(k) && !askItem);
      if (!busy && !askExtents && !askItem) ready(e);
      if (!busy && (askExtents || askItem)) left = std::make_shared<int>(int(askExtents) + int(askItem));
    }
    auto settled = [e, left, ready] {
      if (left && --*left == 0) ready(e);
    };
    if (askExtents) asking_.insert(k + "\nextents");
    if (askExtents)
      chain.add({e.service, e.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", screenCoordinates),
                 "((iiii))"},
                [this, e, k, settled](Reply& r) {
                  asking_.erase(k + "\nextents");
                  keepExtents(e, r);
                  settled();
                });
    if (!askItem) continue;
    asking_.insert(k);
    // The parent that listed an object is its parent: not asked again.
    auto known = parents_.find(k);
    struct Answers {
      Reply r[perItem];
      bool asked[perItem] = {};
      std::size_t left = 0;
      unsigned later = 0;  // parts asked once the item stands
      // Sends one more of the item's calls; holds the answers weakly, as
      // each call's continuation holds them.
      std::function<void(std::size_t)> ask;
    };
    auto answers = std::make_shared<Answers>();
    std::optional<Element> parent;
    if (known != parents_.end()) parent = known->second;
    answers->ask = [this, &chain, e, k, parent, settled, weak = std::weak_ptr<Answers>(answers)](std::size_t slot) {
      auto self = weak.lock();
      if (!self || self->asked[slot]) return;
      self->asked[slot] = true;
      ++self->left;
      Call call{e.service, e.path, accessibleInterface, nullptr};
      if (slot == 0) {
        call.method = "GetRole", call.replyType = "(u)";
      } else if (slot == 1) {
        call.method = "GetInterfaces", call.replyType = "(as)";
      } else if (slot == 2) {
        call.method = "GetState", call.replyType = "(au)";
      } else {
        // One property at a time: Qt 5 crashes answering GetAll on this
        // interface, and every toolkit answers Get.
        call = {e.service,
                e.path,
                propertiesInterface,
                "Get",
                g_variant_new("(ss)", accessibleInterface, itemProperties[slot - 3]),
                "(v)"};
      }
      chain.add(std::move(call), [this, &chain, e, k, parent, settled, self, slot](Reply& r) {
        self->r[slot] = std::move(r);
        // What an answer shows the object's line will need is asked as
        // soon as the item stands; a walk reading ahead goes on meanwhile.
        if (slot == 0 && self->r[0]) {
          guint32 role = 0;
          g_variant_get(self->r[0].value.get(), "(u)", &role);
          if (role == atspi::role::text) self->later |= statesPart;
        }
        if (slot == 3 + nameProperty && self->r[slot]) {
          VariantRef name = unboxed(self->r[slot]);
          const bool named = name && g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING) &&
                             !label(e, g_variant_get_string(name.get(), nullptr)).empty();
          if (!named) {
            askDescription(chain, e);
            self->later |= valueParts;
          }
        }
        if (--self->left == 0) {
          asking_.erase(k);
          buildItem(e, self->r, self->asked, parent);
          askParts(chain, e, self->later);
          settled();
        }
      });
    };
    // The role is not known yet: a value's parts are all asked.
    const unsigned first = partsFor(atspi::role::invalid, parts) | ((parts & valueParts) ? allParts : 0u);
    answers->ask(0);
    if (first & interfacesPart) answers->ask(1);
    if (first & statesPart) answers->ask(2);
    for (std::size_t p = 0; p < std::size(itemProperties); ++p)
      if (p != parentProperty || !parent) answers->ask(3 + p);
  }
}

void AtSpiReader::buildItem(const Element& element, Reply* r, const bool* asked, const std::optional<Element>& parent) {
  // A defunct object or one that does not answer stays unknown; a property
  // it lacks is only left empty.
  bool ok = true;
  for (std::size_t k = 0; k < perItem; ++k)
    if (asked[k]) ok = (settle(element, static_cast<int>(r[k].result)) || k >= 3) && ok;
  if (!ok || isDead(element.service)) return;
  Item item;
  g_variant_get(r[0].value.get(), "(u)", &item.role);
  if (asked[1])
    item.interfaces = interfacesIn(r[1]);
  else
    item.missing |= interfacesPart;
  if (asked[2])
    item.states = statesIn(r[2]);
  else
    item.missing |= statesPart;
  VariantRef name = unboxed(r[3 + nameProperty]), count = unboxed(r[3 + countProperty]);
  if (name && g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING))
    item.name = g_variant_get_string(name.get(), nullptr);
  if (count && g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32))
    item.childCount = g_variant_get_int32(count.get());
  if (parent) {
    item.parent = *parent;
  } else if (asked[3 + parentProperty]) {
    VariantRef up = unboxed(r[3 + parentProperty]);
    if (up && g_variant_is_of_type(up.get(), G_VARIANT_TYPE("(so)"))) item.parent = atspi::reference(up.get());
  }
  items_[key(element)] = std::move(item);
}

void AtSpiReader::askDescription(CallChain& chain, const Element& element) {
  const std::string k = key(element);
  if (!element || isDead(element.service) || descriptions_.count(k) || asking_.count(k + "\ndescription")) return;
  asking_.insert(k + "\ndescription");
  chain.add({element.service, element.path, propertiesInterface, "Get",
             g_variant_new("(ss)", accessibleInterface, "Description"), "(v)"},
            [this, element, k](Reply& r) {
              asking_.erase(k + "\ndescription");
              // A timeout leaves it unknown (the application is not
              // answering); an object without one has none.
              if (!settle(element, static_cast<int>(r.result)) && r.result == CallResult::timedOut) return;
              VariantRef description = unboxed(r);
              descriptions_[k] = description && g_variant_is_of_type(description.get(), G_VARIANT_TYPE_STRING)
                                     ? g_variant_get_string(description.get(), nullptr)
                                     : "";
            });
}

}  // namespace vellora::x11
