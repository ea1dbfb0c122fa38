// What one object is (AtSpiReader::Item), read one property per call, many
// objects at a time; with the extents beside it when the caller will place
// the object, so placing it needs no second round. Its description is
// asked only once its name turns out empty: only then can a line show it.
#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiChain.h"
#include "platform/x11/AtSpiReader.h"

namespace vellora::x11 {

namespace {

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr std::uint32_t screenCoordinates = 0;  // ATSPI_COORD_TYPE_SCREEN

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

}  // namespace

void AtSpiReader::fetchItems(const std::vector<Element>& elements, bool withExtents) {
  int ms = 0;
  for (const auto& e : elements)
    if (e) ms = std::max(ms, timeout(e.service));
  if (ms == 0) return;
  // Extents go beside items that are asked for anyway; where the item is
  // known, the caller's own batch asks for them.
  std::vector<Element> missing;
  for (const auto& e : elements)
    if (e && !items_.count(key(e))) missing.push_back(e);
  if (missing.empty()) return;
  CallChain chain(bus_, ms);
  askItems(chain, missing, withExtents);
  chain.wait();
}

void AtSpiReader::askItems(CallChain& chain, const std::vector<Element>& elements, bool withExtents,
                           const std::function<void(const Element&)>& ready) {
  for (const auto& e : elements) {
    if (!e || isDead(e.service)) continue;
    const std::string k = key(e);
    const bool askExtents = withExtents && !extents_.count(k) && !asking_.count(k + "\nextents");
    const bool askItem = !items_.count(k) && !asking_.count(k);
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
                  settle(e, static_cast<int>(r.result));
                  Extents& out = extents_[k];
                  out.result = r.result;
                  if (r) {
                    gint32 x = 0, y = 0, w = 0, h = 0;
                    g_variant_get(r.value.get(), "((iiii))", &x, &y, &w, &h);
                    out.rect = Rect{double(x), double(y), double(w), double(h)};
                  }
                  settled();
                });
    if (!askItem) continue;
    asking_.insert(k);
    // The parent that listed an object is its parent: not asked again.
    auto known = parents_.find(k);
    const std::size_t asked = known == parents_.end() ? perItem : perItem - 1;
    struct Answers {
      Reply r[perItem];
      std::size_t left;
    };
    auto answers = std::make_shared<Answers>();
    answers->left = asked;
    std::optional<Element> parent;
    if (known != parents_.end()) parent = known->second;
    auto collect = [this, &chain, e, k, answers, asked, parent, settled](std::size_t slot) {
      return [this, &chain, e, k, answers, asked, parent, slot, settled](Reply& r) {
        answers->r[slot] = std::move(r);
        if (slot == 3 + nameProperty && answers->r[slot]) {
          VariantRef name = unboxed(answers->r[slot]);
          const bool named = name && g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING) &&
                             !label(e, g_variant_get_string(name.get(), nullptr)).empty();
          if (!named) askDescription(chain, e);
        }
        if (--answers->left == 0) {
          asking_.erase(k);
          buildItem(e, answers->r, asked, parent);
          settled();
        }
      };
    };
    chain.add({e.service, e.path, accessibleInterface, "GetRole", nullptr, "(u)"}, collect(0));
    chain.add({e.service, e.path, accessibleInterface, "GetInterfaces", nullptr, "(as)"}, collect(1));
    chain.add({e.service, e.path, accessibleInterface, "GetState", nullptr, "(au)"}, collect(2));
    // One property at a time: Qt 5 crashes answering GetAll on this
    // interface, and every toolkit answers Get.
    for (std::size_t p = 0; p < asked - 3; ++p)
      chain.add({e.service, e.path, propertiesInterface, "Get",
                 g_variant_new("(ss)", accessibleInterface, itemProperties[p]), "(v)"},
                collect(3 + p));
  }
}

void AtSpiReader::buildItem(const Element& element, Reply* r, std::size_t asked, const std::optional<Element>& parent) {
  // A defunct object or one that does not answer stays unknown; a property
  // it lacks is only left empty.
  bool ok = true;
  for (std::size_t k = 0; k < asked; ++k) ok = (settle(element, static_cast<int>(r[k].result)) || k >= 3) && ok;
  if (!ok || isDead(element.service)) return;
  Item item;
  g_variant_get(r[0].value.get(), "(u)", &item.role);
  GVariantIter* ifaces = nullptr;
  g_variant_get(r[1].value.get(), "(as)", &ifaces);
  item.interfaces = atspi::interfaceBits(ifaces);
  g_variant_iter_free(ifaces);
  GVariantIter* states = nullptr;
  g_variant_get(r[2].value.get(), "(au)", &states);
  item.states = atspi::stateBits(states);
  g_variant_iter_free(states);
  VariantRef name = unboxed(r[3 + nameProperty]), count = unboxed(r[3 + countProperty]);
  if (name && g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING))
    item.name = g_variant_get_string(name.get(), nullptr);
  if (count && g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32))
    item.childCount = g_variant_get_int32(count.get());
  if (parent) {
    item.parent = *parent;
  } else if (asked > parentProperty + 3) {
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
