// The children of a large container that a walk can show, found by index.
//
// Listing every child costs the application time for each one (GTK 3 walks
// its child list again for every index, so a full list grows with the square
// of its length), while a walk shows only the children that meet its window.
// A container lays its children out in their order along its axis, so the
// first and the last that can be shown are found by bisecting on their
// extents, and only those between are read. GTK 3 gives a child that its
// viewport has scrolled out of view no position (x and y at INT_MIN): such
// children lie before or after the shown ones, and a child that has a
// position (the anchor) tells which. When the probes contradict that order,
// or no child has a position, the caller lists every child instead.
#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiChain.h"
#include "platform/x11/AtSpiReader.h"
#include "platform/x11/AtSpiRoles.h"

namespace vellora::x11 {

namespace {

using atspi::accessibleInterface;
constexpr std::uint32_t pageTabListRole = 38;
constexpr std::uint32_t scrollBarRole = 48;
constexpr std::uint32_t scrollPaneRole = 49;
constexpr int horizontalState = 14;
constexpr int verticalState = 29;
// Far more rounds than bisecting any list takes; past them the layout is
// not what the search expects.
constexpr int maxRounds = 64;
// Children probed together where hidden ones are stepped over.
constexpr int stepGroup = 4;

enum class Place { frameless, hidden, scrolledOut, before, inside, after };

bool placed(Place p) { return p == Place::before || p == Place::inside || p == Place::after; }

Element referenceIn(const Reply& reply) {
  GVariant* so = g_variant_get_child_value(reply.value.get(), 0);
  const gchar* service = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &service, &path);
  Element e;
  if (service && path && g_strcmp0(path, atspi::nullPath) != 0) e = {service, path};
  g_variant_unref(so);
  return e;
}

std::optional<double> doubleIn(const Reply& reply) {
  if (!reply) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply.value.get(), "(v)", &boxed);
  std::optional<double> out;
  if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_DOUBLE)) out = g_variant_get_double(boxed);
  if (boxed) g_variant_unref(boxed);
  return out;
}

}  // namespace

std::optional<std::vector<Element>> AtSpiReader::shownChildren(const Element& container, const Item& item,
                                                               const std::vector<Rect>& within, bool ahead) {
  // A tab without extents still holds the page that is shown.
  if (item.role == pageTabListRole || item.childCount <= 0) return std::nullopt;
  const int count = item.childCount;
  const bool horizontal = atspi::has(item.states, horizontalState) && !atspi::has(item.states, verticalState);
  // A child is shown only if it meets every rectangle: along the axis, it
  // must end after the latest start and begin before the earliest end.
  double from = -std::numeric_limits<double>::infinity(), to = std::numeric_limits<double>::infinity();
  for (const Rect& r : within) {
    from = std::max(from, horizontal ? r.minX() : r.minY());
    to = std::min(to, horizontal ? r.maxX() : r.maxY());
  }
  const int ms = timeout(container.service);

  struct Probe {
    Element child;
    Place place = Place::frameless;
    double length = 0;  // along the axis
    double start = 0, end = 0;
  };
  std::map<int, Probe> probes;
  bool failed = false;
  // A child that can be shown has what lies below it read while the
  // search goes on: the application answers one call after another, and
  // would otherwise wait for the search to end.
  auto readBelow = [&](CallChain& chain) -> std::function<void(const Element&)> {
    if (!ahead) return {};
    return [this, &chain, &within](const Element& kid) { readAhead(chain, {kid}, within); };
  };

  auto probe = [&](const std::vector<int>& indices) {
    std::vector<int> asked;
    for (int i : indices)
      if (i >= 0 && i < count && !probes.count(i) && std::find(asked.begin(), asked.end(), i) == asked.end())
        asked.push_back(i);
    if (asked.empty() || failed) return;
    // Each child is asked what it is and where as soon as its index
    // answers: the children that turn out to be shown are then read.
    std::vector<Element> kids(asked.size());
    {
      CallChain chain(bus_, ms);
      for (std::size_t k = 0; k < asked.size(); ++k)
        chain.add({container.service, container.path, accessibleInterface, "GetChildAtIndex",
                   g_variant_new("(i)", asked[k]), "((so))"},
                  [&, k](Reply& reply) {
                    if (!settle(container, static_cast<int>(reply.result)) || !(kids[k] = referenceIn(reply))) {
                      failed = true;
                      return;
                    }
                    learnChildren(container, {kids[k]});
                    askItems(chain, {kids[k]}, true, 0, readBelow(chain));
                  });
      chain.wait();
    }
    if (failed || isDead(container.service)) {
      failed = true;
      return;
    }
    // A child without a position is told hidden from scrolled out by its
    // states, asked only for such children.
    std::vector<Element> unplaced;
    for (const auto& kid : kids) {
      auto extents = extents_.find(key(kid));
      if (extents != extents_.end() && extents->second.result == CallResult::ok &&
          (extents->second.rect.x == INT_MIN || extents->second.rect.y == INT_MIN))
        unplaced.push_back(kid);
    }
    fetchItems(unplaced, false, statesPart);
    for (std::size_t k = 0; k < kids.size(); ++k) {
      auto extents = extents_.find(key(kids[k]));
      auto item = items_.find(key(kids[k]));
      Place place = Place::frameless;
      double length = 0, start = 0, end = 0;
      if (extents != extents_.end() && extents->second.result == CallResult::ok) {
        const Rect& reported = extents->second.rect;
        const double x = reported.x, y = reported.y;
        const std::uint64_t bits = item == items_.end() ? 0 : item->second.states;
        if (x == INT_MIN || y == INT_MIN) {
          place = atspi::has(bits, atspi::state::visible) ? Place::scrolledOut : Place::hidden;
        } else if (auto f = frameBelowToplevel(kids[k], reported)) {
          start = horizontal ? f->minX() : f->minY();
          end = horizontal ? f->maxX() : f->maxY();
          length = end - start;
          if (!std::isfinite(start) || !std::isfinite(end))
            place = Place::frameless;
          else if (f->width < 1 || f->height < 1)
            place = Place::hidden;
          else
            place = end <= from ? Place::before : start >= to ? Place::after : Place::inside;
        }
      }
      // The walk shows a child without a frame whatever its place.
      if (place == Place::frameless) failed = true;
      probes[asked[k]] = {kids[k], place, length, start, end};
    }
  };

  auto anchorOf = [&]() -> std::optional<int> {
    for (const auto& [i, p] : probes)
      if (placed(p.place)) return i;
    return std::nullopt;
  };
  // The first child alone when it is shown: the run then starts there and
  // the last child, costly to fetch from a long list, is not needed.
  probe({0});
  if (failed || probes.at(0).place != Place::inside) probe({count - 1});
  std::optional<int> anchor = anchorOf();
  if (!anchor && !failed)
    if (auto at = scrolledTo(container, count, horizontal))
      for (std::vector<int> spread : {std::vector<int>{0, 3, 10}, {25, 50, 100}, {200, 400, 800}}) {
        std::vector<int> round;
        for (int d : spread) round.insert(round.end(), {*at - d, *at + d});
        probe(round);
        if ((anchor = anchorOf()) || failed) break;
      }
  if (failed || !anchor) return std::nullopt;

  // 0 before what is shown, 1 possibly shown, 2 after it; -1 not known.
  auto keyOf = [&](int i) {
    switch (probes.at(i).place) {
      case Place::before:
        return 0;
      case Place::inside:
        return 1;
      case Place::after:
        return 2;
      case Place::scrolledOut:
        return i < *anchor ? 0 : 2;
      default:
        return -1;
    }
  };
  auto ordered = [&] {
    int last = 0;
    for (const auto& [i, p] : probes) {
      int k = keyOf(i);
      if (k < 0) continue;
      if (k < last) return false;
      last = k;
    }
    return true;
  };

  // For k = 1 and 2: the first index whose key is at least k lies in
  // (low, high]; hidden children, never shown, may go to either side.
  struct Bound {
    int key;
    int low = -1, high = 0, cursor = -1, mid = -1;
  };
  Bound bounds[2] = {{1}, {2}};
  for (Bound& b : bounds) {
    b.high = count;
    for (const auto& [i, p] : probes) {
      int k = keyOf(i);
      if (k >= 0 && k < b.key) b.low = std::max(b.low, i);
    }
    for (const auto& [i, p] : probes) {
      int k = keyOf(i);
      if (k >= b.key && i > b.low) {
        b.high = i;
        break;
      }
    }
  }
  int round = 0;
  // From an anchor that may be shown, the children beside it are read as
  // many at a time as, at the anchor's length, fill the rest of the view
  // and one more, until one lies beyond the view: the run is read at once
  // instead of being bisected child by child, and each child fetched from
  // the long list is one the walk shows or the one that ends the run.
  if (keyOf(*anchor) == 1) {
    const double length = std::max(probes.at(*anchor).length, 1.0);
    auto enough = [&](double rest) {
      double n = std::isfinite(rest) ? std::ceil(std::max(rest, 0.0) / length) + 1 : 64;
      return static_cast<int>(std::clamp(n, 1.0, 64.0));
    };
    double reached = probes.at(*anchor).end;
    for (int at = *anchor + 1; bounds[1].high - bounds[1].low > 1 && at < bounds[1].high && round < maxRounds;
         ++round) {
      std::vector<int> asked;
      for (int i = at; i < std::min(at + enough(to - reached), bounds[1].high); ++i) asked.push_back(i);
      probe(asked);
      if (failed) return std::nullopt;
      for (int i : asked) {
        int k = keyOf(i);
        if (k >= 2) {
          bounds[1].high = i;
          break;
        }
        if (k >= 0) bounds[1].low = i;
        if (k == 1) reached = std::max(reached, probes.at(i).end);
      }
      at = asked.back() + 1;
    }
    reached = probes.at(*anchor).start;
    for (int at = *anchor - 1; bounds[0].high - bounds[0].low > 1 && at > bounds[0].low && round < maxRounds; ++round) {
      std::vector<int> asked;
      for (int i = at; i > std::max(at - enough(reached - from), bounds[0].low); --i) asked.push_back(i);
      probe(asked);
      if (failed) return std::nullopt;
      for (int i : asked) {
        int k = keyOf(i);
        if (k == 0) {
          bounds[0].low = i;
          break;
        }
        if (k >= 1) bounds[0].high = i;
        if (k == 1) reached = std::min(reached, probes.at(i).start);
      }
      at = asked.back() - 1;
    }
  }
  for (; round < maxRounds; ++round) {
    std::vector<int> asked;
    for (Bound& b : bounds) {
      if (b.high - b.low <= 1) continue;
      if (b.cursor < 0) b.cursor = b.mid = b.low + (b.high - b.low) / 2;
      // One probe at the middle; past a hidden one, a few at a time.
      int group = b.cursor == b.mid ? 1 : stepGroup;
      for (int i = b.cursor; i < std::min(b.cursor + group, b.high); ++i) asked.push_back(i);
    }
    if (asked.empty()) break;
    probe(asked);
    if (failed) return std::nullopt;
    for (Bound& b : bounds) {
      if (b.high - b.low <= 1) continue;
      int end = std::min(b.cursor + (b.cursor == b.mid ? 1 : stepGroup), b.high);
      int known = -1;
      for (int i = b.cursor; i < end && known < 0; ++i)
        if (keyOf(i) >= 0) known = i;
      if (known < 0 && end < b.high) {
        b.cursor = end;  // hidden so far: step on
        continue;
      }
      if (known < 0 || keyOf(known) >= b.key)
        b.high = b.mid;  // anything between is hidden
      else
        b.low = known;
      b.cursor = -1;
    }
  }
  for (const Bound& b : bounds)
    if (b.high - b.low > 1) return std::nullopt;
  if (!ordered()) return std::nullopt;

  const int first = bounds[0].high, end = bounds[1].high;
  if (end < first) return std::nullopt;
  std::vector<int> missing;
  for (int i = first; i < end; ++i)
    if (!probes.count(i)) missing.push_back(i);
  std::vector<Element> out;
  if (!missing.empty()) {
    // These are shown: what they are and where is asked with them.
    CallChain chain(bus_, ms);
    bool lost = false;
    for (int i : missing)
      chain.add({container.service, container.path, accessibleInterface, "GetChildAtIndex", g_variant_new("(i)", i),
                 "((so))"},
                [&, i](Reply& reply) {
                  Element e;
                  if (!settle(container, static_cast<int>(reply.result)) || !(e = referenceIn(reply))) {
                    lost = true;
                    return;
                  }
                  learnChildren(container, {e});
                  askItems(chain, {e}, true, 0, readBelow(chain));
                  probes[i].child = std::move(e);
                });
    chain.wait();
    if (lost) return std::nullopt;
  }
  for (int i = first; i < end; ++i) out.push_back(probes[i].child);
  learnChildren(container, out);
  return out;
}

std::optional<int> AtSpiReader::scrolledTo(const Element& container, int count, bool horizontal) {
  // GTK puts a scrolled container in a viewport inside the scroll pane,
  // whose scroll bars are the pane's other children.
  Element pane = container;
  for (int hops = 0;; ++hops) {
    const Item* it = item(pane, 0);
    if (!it || !it->parent || hops == 3) return std::nullopt;
    pane = it->parent;
    const Item* up = item(pane, 0);
    if (!up) return std::nullopt;
    if (up->role == scrollPaneRole) break;
  }
  std::vector<Element> kids;
  if (auto listed = listed_.find(key(pane)); listed != listed_.end()) {
    kids = listed->second;
  } else {
    auto read = childrenOf({pane});
    if (!read[0]) return std::nullopt;
    kids = *read[0];
  }
  fetchItems(kids);
  for (const auto& kid : kids) {
    auto it = items_.find(key(kid));
    if (it == items_.end() || it->second.role != scrollBarRole || !(it->second.interfaces & value)) continue;
    if (atspi::has(it->second.states, horizontalState) != horizontal) continue;
    Pipeline calls(bus_, timeout(kid.service));
    for (const char* property : {"CurrentValue", "MinimumValue", "MaximumValue"})
      calls.add({kid.service, kid.path, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.a11y.atspi.Value", property), "(v)"});
    calls.wait();
    auto now = doubleIn(calls.reply(0)), least = doubleIn(calls.reply(1)), most = doubleIn(calls.reply(2));
    if (!now || !least || !most || !(*most > *least)) return std::nullopt;
    double fraction = std::clamp((*now - *least) / (*most - *least), 0.0, 1.0);
    return static_cast<int>(std::lround(fraction * (count - 1)));
  }
  return std::nullopt;
}

}  // namespace vellora::x11
