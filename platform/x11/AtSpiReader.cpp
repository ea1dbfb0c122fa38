#include "platform/x11/AtSpiReader.h"

#include <gio/gio.h>

#include <algorithm>
#include <optional>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiChain.h"
#include "platform/x11/AtSpiRoles.h"

namespace vellora::x11 {

namespace {

using atspi::accessibleInterface;
using atspi::propertiesInterface;
using atspi::screenCoordinates;

struct InterfaceName {
  const char* name;
  unsigned bit;
};
constexpr InterfaceName interfaceNames[] = {
    {"org.a11y.atspi.Action", AtSpiReader::action},
    {"org.a11y.atspi.Component", AtSpiReader::component},
    {"org.a11y.atspi.Text", AtSpiReader::text},
    {"org.a11y.atspi.Value", AtSpiReader::value},
    {"org.a11y.atspi.Collection", AtSpiReader::collection},
    {"org.a11y.atspi.Selection", AtSpiReader::selection},
};

}  // namespace

unsigned atspi::interfaceBits(GVariantIter* names) {
  unsigned bits = 0;
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name))
    for (const auto& i : interfaceNames)
      if (g_strcmp0(name, i.name) == 0) bits |= i.bit;
  return bits;
}

Element atspi::reference(GVariant* so) {
  const gchar* service = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &service, &path);
  if (!service || !path || g_strcmp0(path, atspi::nullPath) == 0) return {};
  return {service, path};
}

namespace {

using atspi::interfaceBits;
using atspi::reference;

std::vector<Element> references(GVariant* array) {
  std::vector<Element> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    if (Element e = reference(child)) out.push_back(std::move(e));
    g_variant_unref(child);
  }
  return out;
}

// Collection.GetMatches arguments: the first descendant (in tree order)
// with all the states of `stateBit`; no condition on attributes, roles or
// interfaces.
GVariant* firstMatchWithState(int stateBit) {
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  g_variant_builder_add(&states, "i", 1 << stateBit);
  g_variant_builder_add(&states, "i", 0);
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  GVariantBuilder roles;
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  GVariantBuilder interfaces;
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states, 1, &attributes, 2, &roles, 2, &interfaces, 1, FALSE);
  return g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, 1u, 1, TRUE);
}

AxRead failed(CallResult r) { return {r == CallResult::timedOut ? axstatus::cannotComplete : axstatus::failure, {}}; }

// Which remote reads an attribute needs beyond the object's item.
enum class Need { none, extents, description, value, chosen, children, states, other };

Need needOf(const std::string& attribute) {
  if (attribute == axattr::position || attribute == axattr::size) return Need::extents;
  if (attribute == axattr::value) return Need::value;
  if (attribute == axattr::description) return Need::description;
  if (attribute == axattr::chosenValue) return Need::chosen;
  if (attribute == axattr::children || attribute == axattr::windows) return Need::children;
  if (attribute == axattr::minimized || attribute == axattr::states) return Need::states;
  if (attribute == axattr::role || attribute == axattr::title || attribute == axattr::parent ||
      attribute == axattr::subrole)
    return Need::none;
  return Need::other;
}

}  // namespace

std::uint64_t atspi::stateBits(GVariantIter* words) {
  std::uint64_t bits = 0;
  guint32 word = 0;
  int n = 0;
  while (g_variant_iter_next(words, "u", &word)) {
    if (n < 2) bits |= static_cast<std::uint64_t>(word) << (32 * n);
    ++n;
  }
  return bits;
}

AtSpiReader::AtSpiReader(GDBusConnection* bus, TimeoutFor timeoutFor, bool useCache, Places* places)
    : bus_(bus), timeoutFor_(std::move(timeoutFor)), useCache_(useCache), places_(places) {}

AtSpiReader::~AtSpiReader() {
  // What this walk saw tells whether the next may ask for the bulk cache.
  if (!useCache_) return;
  for (const auto& service : walked_)
    if (!isDead(service))
      atspi::rememberBulkCache(bus_, service,
                               large_.count(service) ? atspi::BulkCache::tooLarge : atspi::BulkCache::usable);
}

int AtSpiReader::timeout(const std::string& service) const { return timeoutFor_(service); }

bool AtSpiReader::settle(const Element& element, int result) {
  if (result == static_cast<int>(CallResult::timedOut)) dead_.insert(element.service);
  return result == static_cast<int>(CallResult::ok);
}

const AtSpiReader::Item* AtSpiReader::item(const Element& element, unsigned parts) {
  auto it = items_.find(key(element));
  if (it == items_.end() || (it->second.missing & partsFor(it->second.role, parts))) {
    fetchCaches({element});
    fetchItems({element}, false, parts);
    it = items_.find(key(element));
  }
  return it == items_.end() ? nullptr : &it->second;
}

bool AtSpiReader::isToplevel(const Element& element, const Item& item) const {
  return item.role != atspi::role::application && item.parent.service == element.service &&
         item.parent.path == atspi::rootPath;
}

std::string AtSpiReader::roleOf(const Element& element, const Item& item) const {
  return atspi::roleName(item.role, item.states, isToplevel(element, item));
}

std::vector<std::optional<std::vector<Element>>> AtSpiReader::childrenOf(const std::vector<Element>& elements) {
  std::vector<std::optional<std::vector<Element>>> out(elements.size());
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto cached = cachedChildren_.find(key(elements[i]));
    if (cached != cachedChildren_.end())
      out[i] = cached->second;
    else if (elements[i] && !isDead(elements[i].service))
      live.push_back(i);
  }
  if (live.empty()) return out;
  int ms = 0;
  for (std::size_t i : live) ms = std::max(ms, timeout(elements[i].service));
  Pipeline calls(bus_, ms);
  for (std::size_t i : live)
    calls.add({elements[i].service, elements[i].path, accessibleInterface, "GetChildren", nullptr, "(a(so))"});
  calls.wait();
  for (std::size_t k = 0; k < live.size(); ++k) {
    Reply& reply = calls.reply(k);
    if (!settle(elements[live[k]], static_cast<int>(reply.result))) continue;
    GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
    out[live[k]] = references(array);
    g_variant_unref(array);
  }
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (out[i]) learnChildren(elements[i], *out[i]);
  return out;
}

void AtSpiReader::learnChildren(const Element& parent, const std::vector<Element>& kids) {
  for (const auto& k : kids)
    if (k.service == parent.service) parents_[key(k)] = parent;
  if (!places_) return;
  if (parent.path == atspi::rootPath) {
    for (const auto& k : kids) toplevels_[key(k)] = k;
    return;
  }
  auto it = toplevels_.find(key(parent));
  if (it == toplevels_.end()) return;
  for (const auto& k : kids) toplevels_[key(k)] = it->second;
}

std::optional<Element> AtSpiReader::windowOf(const Element& element) {
  Element at = element;
  // Deep trees are a few dozen levels; the bound only guards against a
  // parent chain that loops.
  for (int hops = 0; hops < 256 && at; ++hops) {
    const Item* it = item(at, 0);
    if (!it) return std::nullopt;
    if (isToplevel(at, *it)) return at;
    if (it->role == atspi::role::application) return std::nullopt;
    at = it->parent;
  }
  return std::nullopt;
}

AxRead AtSpiReader::focusedWindow(const Element& application) {
  auto kids = childrenOf({application});
  if (!kids[0]) return {isDead(application.service) ? axstatus::cannotComplete : axstatus::failure, {}};
  fetchItems(*kids[0]);
  for (const auto& w : *kids[0]) {
    auto it = items_.find(key(w));
    if (it != items_.end() && atspi::has(it->second.states, atspi::state::active)) return {axstatus::success, w};
  }
  // No window of it is active: the application's focused object, if it
  // still has one, tells which window the keys would reach.
  const Item* app = item(application);
  if (app && (app->interfaces & collection)) {
    Reply reply = callSync(bus_,
                           {application.service, application.path, "org.a11y.atspi.Collection", "GetMatches",
                            firstMatchWithState(atspi::state::focused), "(a(so))"},
                           timeout(application.service));
    if (settle(application, static_cast<int>(reply.result))) {
      GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
      auto found = references(array);
      g_variant_unref(array);
      if (!found.empty())
        if (auto w = windowOf(found[0])) return {axstatus::success, *w};
    }
  }
  if (isDead(application.service)) return {axstatus::cannotComplete, {}};
  return {axstatus::noValue, {}};
}

std::vector<std::vector<AxRead>> AtSpiReader::read(const std::vector<Element>& elements,
                                                   const std::vector<std::string>& attributes) {
  return readShown(elements, attributes, {});
}

std::vector<std::vector<AxRead>> AtSpiReader::readShown(const std::vector<Element>& elements,
                                                        const std::vector<std::string>& attributes,
                                                        const std::vector<std::vector<Rect>>& shownWithin) {
  std::vector<std::vector<AxRead>> out(elements.size(), std::vector<AxRead>(attributes.size()));
  std::vector<Need> needs;
  bool wantsChildren = false, wantsExtents = false;
  // What of the items these attributes are read from (a value is a text,
  // a number or a checked state).
  unsigned parts = 0;
  for (const auto& a : attributes) {
    needs.push_back(needOf(a));
    wantsChildren = wantsChildren || needs.back() == Need::children;
    wantsExtents = wantsExtents || needs.back() == Need::extents;
    switch (needs.back()) {
      case Need::states:
        parts |= statesPart;
        break;
      case Need::value:
        parts |= valueParts;
        break;
      case Need::chosen:
      case Need::other:
        parts |= allParts;
        break;
      default:
        break;
    }
  }
  // A walk places the children it is given next, as it places these.
  const bool prefetch = wantsChildren && wantsExtents;
  fetchCaches(elements);
  fetchItems(elements, wantsExtents, parts);

  // A large container's children are found by index before the rest goes
  // out: listing them all would cost the application time for each one.
  std::vector<std::optional<std::vector<Element>>> shown(elements.size());
  if (wantsChildren)
    for (std::size_t i = 0; i < elements.size() && i < shownWithin.size(); ++i) {
      auto it = items_.find(key(elements[i]));
      if (it == items_.end() || it->second.childCount <= largeChildCount || cachedChildren_.count(key(elements[i])))
        continue;
      large_.insert(elements[i].service);
      // Its states tell along which axis it lays its children out.
      const Item* container = item(elements[i]);
      if (container && !shownWithin[i].empty() && roleOf(elements[i], *container) != "AXWindow")
        shown[i] = shownChildren(elements[i], *container, shownWithin[i], prefetch);
    }

  // Every per-object read of this batch goes out at once.
  int ms = 0;
  for (const auto& e : elements)
    if (e) ms = std::max(ms, timeout(e.service));
  CallChain chain(bus_, ms);
  std::vector<Reply> replies;
  auto add = [&](Call call) {
    std::size_t at = replies.size();
    replies.emplace_back();
    chain.add(std::move(call), [&replies, at](Reply& r) { replies[at] = std::move(r); });
    return at;
  };
  // The children of a shown element are asked for their items and extents
  // as soon as they are known, while the application is still answering
  // the rest of this batch: the next batch of the walk then finds them.
  auto listChildren = [&](std::size_t i) {
    const Element& e = elements[i];
    std::size_t at = replies.size();
    replies.emplace_back();
    chain.add({e.service, e.path, accessibleInterface, "GetChildren", nullptr, "(a(so))"},
              [this, &replies, &elements, &shownWithin, at, i, prefetch, &chain](Reply& r) {
                replies[at] = std::move(r);
                if (!prefetch || !replies[at]) return;
                const Element& e = elements[i];
                std::vector<Rect> within = i < shownWithin.size() ? shownWithin[i] : std::vector<Rect>{};
                if (!canBeShown(e, within)) return;
                auto it = items_.find(key(e));
                auto known = extents_.find(key(e));
                if (it != items_.end() && known != extents_.end() && known->second.result == CallResult::ok &&
                    roleOf(e, it->second) == "AXWindow")
                  if (auto frame = frameOf(e, known->second.rect)) within.push_back(*frame);
                GVariant* array = g_variant_get_child_value(replies[at].value.get(), 0);
                auto kids = references(array);
                g_variant_unref(array);
                learnChildren(e, kids);
                readAhead(chain, kids, within);
              });
    return at;
  };
  struct Pending {
    std::optional<std::size_t> children, chosen, chosenText;
  };
  std::vector<Pending> pending(elements.size());
  // A value is its text or its number, kept as it arrives.
  auto askValue = [&](const Element& e, const Item& item) {
    const std::string k = key(e);
    const bool isText = atspi::hasTextValue(item.role) && (item.interfaces & text);
    if (values_.count(k) || asking_.count(k + "\nvalue") || (!isText && !(item.interfaces & value))) return;
    asking_.insert(k + "\nvalue");
    Call call = isText ? Call{e.service, e.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)"}
                       : Call{e.service,
                              e.path,
                              propertiesInterface,
                              "Get",
                              g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"),
                              "(v)"};
    chain.add(std::move(call), [this, e, k, isText](Reply& r) {
      asking_.erase(k + "\nvalue");
      AxRead& out = values_[k];
      if (!settle(e, static_cast<int>(r.result))) {
        out = failed(r.result);
      } else if (isText) {
        const gchar* s = nullptr;
        g_variant_get(r.value.get(), "(&s)", &s);
        out = {axstatus::success, std::string(s ? s : "")};
      } else {
        GVariant* boxed = nullptr;
        g_variant_get(r.value.get(), "(v)", &boxed);
        if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_DOUBLE))
          out = {axstatus::success, g_variant_get_double(boxed)};
        else
          out = {axstatus::noValue, {}};
        if (boxed) g_variant_unref(boxed);
      }
    });
  };
  const bool wantsValue = std::find(needs.begin(), needs.end(), Need::value) != needs.end();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    auto it = items_.find(key(e));
    if (it == items_.end()) continue;
    const Item& item = it->second;
    // Extents first, kept as they arrive: an element's children are read
    // ahead only when the element itself is shown.
    // An object read without its interfaces is asked anyway: one without
    // a Component says so.
    const bool component = (item.interfaces & AtSpiReader::component) || (item.missing & interfacesPart);
    if (wantsExtents && component && !extents_.count(key(e)))
      chain.add({e.service, e.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", screenCoordinates),
                 "((iiii))"},
                [this, e](Reply& r) { keepExtents(e, r); });
    if (wantsChildren && !cachedChildren_.count(key(e)) && !shown[i] && !ahead_.count(key(e)) &&
        (item.childCount != 0 || item.fromCache))
      pending[i].children = listChildren(i);
    if (prefetch && shown[i])
      readAhead(chain, *shown[i], i < shownWithin.size() ? shownWithin[i] : std::vector<Rect>{});
    if (std::find(needs.begin(), needs.end(), Need::description) != needs.end()) askDescription(chain, e);
    if (wantsValue) {
      askValue(e, item);
    } else if (prefetch && label(e, item.name).empty()) {
      // A walk asks the value of a shown element whose name and
      // description are empty next: asked now, beside the rest.
      auto described = descriptions_.find(key(e));
      if (described != descriptions_.end() && label(e, described->second).empty() &&
          canBeShown(e, i < shownWithin.size() ? shownWithin[i] : std::vector<Rect>{}))
        askValue(e, item);
    }
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    auto it = items_.find(key(e));
    if (it == items_.end() || it->second.role != atspi::role::comboBox ||
        std::find(needs.begin(), needs.end(), Need::chosen) == needs.end())
      continue;
    const Item& item = it->second;
    if (item.interfaces & text)
      pending[i].chosenText =
          add({e.service, e.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)"});
    else if (item.interfaces & selection)
      pending[i].chosen =
          add({e.service, e.path, "org.a11y.atspi.Selection", "GetSelectedChild", g_variant_new("(i)", 0), "((so))"});
    else if (item.interfaces & collection)
      // A web page's drop-down keeps its selection on the options.
      pending[i].chosen = add({e.service, e.path, "org.a11y.atspi.Collection", "GetMatches",
                               firstMatchWithState(atspi::state::selected), "(a(so))"});
  }
  chain.wait();
  // A combo box's value is its chosen item's name, asked for together once
  // the items are known.
  std::vector<Element> chosen(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!pending[i].chosen) continue;
    Reply& reply = replies[*pending[i].chosen];
    if (!settle(elements[i], static_cast<int>(reply.result))) continue;
    GVariant* answer = g_variant_get_child_value(reply.value.get(), 0);
    if (g_variant_is_of_type(answer, G_VARIANT_TYPE("(so)"))) {
      chosen[i] = reference(answer);
    } else {
      auto found = references(answer);
      if (!found.empty()) chosen[i] = found[0];
    }
    g_variant_unref(answer);
  }
  {
    std::vector<Element> items;
    for (const auto& c : chosen)
      if (c) items.push_back(c);
    fetchItems(items);
  }
  std::vector<std::optional<std::vector<Element>>> kids(elements.size());
  if (wantsChildren)
    for (std::size_t i = 0; i < elements.size(); ++i) {
      auto cached = cachedChildren_.find(key(elements[i]));
      auto ahead = ahead_.find(key(elements[i]));
      if (cached != cachedChildren_.end()) {
        kids[i] = cached->second;
      } else if (ahead != ahead_.end()) {
        kids[i] = ahead->second;
      } else if (shown[i]) {
        kids[i] = std::move(shown[i]);
      } else if (!pending[i].children && items_.count(key(elements[i])) && items_[key(elements[i])].childCount == 0 &&
                 !items_[key(elements[i])].fromCache) {
        kids[i] = std::vector<Element>{};  // said it has none
      } else if (pending[i].children) {
        Reply& reply = replies[*pending[i].children];
        if (!settle(elements[i], static_cast<int>(reply.result))) continue;
        GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
        kids[i] = references(array);
        g_variant_unref(array);
      }
      if (kids[i]) {
        learnChildren(elements[i], *kids[i]);
        listed_[key(elements[i])] = *kids[i];
      }
    }

  // The answer of a Text.GetText call: its string, or why there is none.
  auto textReply = [&](const Element& e, std::size_t call) -> AxRead {
    Reply& reply = replies[call];
    if (!settle(e, static_cast<int>(reply.result))) return failed(reply.result);
    const gchar* s = nullptr;
    g_variant_get(reply.value.get(), "(&s)", &s);
    return {axstatus::success, std::string(s ? s : "")};
  };

  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    auto it = items_.find(key(e));
    for (std::size_t j = 0; j < attributes.size(); ++j) {
      AxRead& r = out[i][j];
      if (it == items_.end()) {
        r = {(e && isDead(e.service)) ? axstatus::cannotComplete : axstatus::invalidElement, {}};
        continue;
      }
      const Item& item = it->second;
      const std::string& a = attributes[j];
      if (a == axattr::role) {
        r = {axstatus::success, roleOf(e, item)};
      } else if (a == axattr::title) {
        r = {axstatus::success, label(e, item.name)};
      } else if (a == axattr::description) {
        auto known = descriptions_.find(key(e));
        if (known != descriptions_.end())
          r = {axstatus::success, label(e, known->second)};
        else
          r = {isDead(e.service) ? axstatus::cannotComplete : axstatus::failure, {}};
      } else if (a == axattr::position || a == axattr::size) {
        auto known = extents_.find(key(e));
        const bool component = (item.interfaces & AtSpiReader::component) || (item.missing & interfacesPart);
        if (!component || known == extents_.end() || known->second.unsupported) {
          r = {axstatus::attributeUnsupported, {}};
          continue;
        }
        if (known->second.result != CallResult::ok) {
          r = failed(known->second.result);
          continue;
        }
        const Rect& reported = known->second.rect;
        const double w = reported.width, h = reported.height;
        // A page tab holds its page; when the tabs are hidden (one page) its
        // own extents are empty, yet the page beneath is on screen. Such a
        // tab has no frame rather than hiding the page.
        if (item.role == atspi::role::pageTab && (w < 1 || h < 1)) {
          r = {axstatus::attributeUnsupported, {}};
          continue;
        }
        auto frame = frameOf(e, reported);
        if (!frame)
          r = {axstatus::noValue, {}};
        else if (a == axattr::position)
          r = {axstatus::success, frame->origin()};
        else
          r = {axstatus::success, Size{frame->width, frame->height}};
      } else if (a == axattr::value) {
        auto known = values_.find(key(e));
        if (known != values_.end()) {
          r = known->second;
        } else if (atspi::hasCheckedValue(item.role)) {
          r = {axstatus::success, atspi::has(item.states, atspi::state::checked) ? 1.0 : 0.0};
        } else {
          r = {axstatus::attributeUnsupported, {}};
        }
      } else if (a == axattr::children || a == axattr::windows) {
        if (a == axattr::windows && item.role != atspi::role::application) {
          r = {axstatus::attributeUnsupported, {}};
        } else if (kids[i]) {
          r = {axstatus::success, *kids[i]};
        } else {
          r = {isDead(e.service) ? axstatus::cannotComplete : axstatus::failure, {}};
        }
      } else if (a == axattr::chosenValue) {
        if (pending[i].chosenText) {
          r = textReply(e, *pending[i].chosenText);
        } else if (pending[i].chosen) {
          auto found = chosen[i] ? items_.find(key(chosen[i])) : items_.end();
          if (found != items_.end())
            r = {axstatus::success, found->second.name};
          else
            r = {isDead(e.service) ? axstatus::cannotComplete : axstatus::noValue, {}};
        } else {
          r = {axstatus::attributeUnsupported, {}};
        }
      } else if (a == axattr::states) {
        r = {axstatus::success, atspi::stateWords(item.role, item.states)};
      } else if (a == axattr::subrole) {
        r = {axstatus::success, atspi::subroleName(item.role)};
      } else if (a == axattr::parent) {
        r = item.parent ? AxRead{axstatus::success, item.parent} : AxRead{axstatus::noValue, {}};
      } else if (a == axattr::minimized) {
        r = {axstatus::success, atspi::has(item.states, atspi::state::iconified)};
      } else if (a == axattr::window) {
        auto w = windowOf(e);
        r = w ? AxRead{axstatus::success, *w}
              : AxRead{isDead(e.service) ? axstatus::cannotComplete : axstatus::noValue, {}};
      } else if (a == axattr::focusedWindow) {
        r = item.role == atspi::role::application ? focusedWindow(e) : AxRead{axstatus::attributeUnsupported, {}};
      } else if (a == axattr::frontmost) {
        if (item.role != atspi::role::application) {
          r = {axstatus::attributeUnsupported, {}};
          continue;
        }
        AxRead focus = focusedWindow(e);
        bool active = false;
        if (const Element* w = focus.as<Element>()) {
          const Item* wi = this->item(*w);
          active = wi && atspi::has(wi->states, atspi::state::active);
        }
        r = {axstatus::success, active};
      } else {
        r = {axstatus::attributeUnsupported, {}};
      }
    }
  }
  return out;
}

}  // namespace vellora::x11
