// Where an object is on the X server: its application's units, the X
// window that shows its toplevel, and its frame in root pixels from the
// extents it reported. Also what of a name counts as a label (some
// toolkits name objects after their classes).
#include <gio/gio.h>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiReader.h"

namespace vellora::x11 {

namespace {

using atspi::screenCoordinates;

}  // namespace

std::optional<Element> AtSpiReader::toplevelOf(const Element& element) {
  auto it = toplevels_.find(key(element));
  if (it != toplevels_.end()) return it->second;
  auto w = windowOf(element);
  if (w) toplevels_[key(element)] = *w;
  return w;
}

Units AtSpiReader::unitsOf(const std::string& service) {
  auto it = units_.find(service);
  if (it != units_.end()) return it->second;
  Units u = places_ ? places_->unitsOf(service) : Units{};
  units_[service] = u;
  return u;
}

std::optional<Placement> AtSpiReader::placementOf(const Element& toplevel, std::optional<Rect> reported) {
  if (!places_ || !toplevel) return std::nullopt;
  auto found = placements_.find(key(toplevel));
  if (found != placements_.end()) return found->second;
  std::optional<Placement> placed;
  const Item* it = item(toplevel, 0);
  if (it && !reported) {
    Reply r = callSync(bus_,
                       {toplevel.service, toplevel.path, "org.a11y.atspi.Component", "GetExtents",
                        g_variant_new("(u)", screenCoordinates), "((iiii))"},
                       timeout(toplevel.service));
    if (settle(toplevel, static_cast<int>(r.result))) {
      gint32 x = 0, y = 0, w = 0, h = 0;
      g_variant_get(r.value.get(), "((iiii))", &x, &y, &w, &h);
      reported = Rect{double(x), double(y), double(w), double(h)};
    }
  }
  if (it && reported) {
    auto clients = clients_.find(toplevel.service);
    if (clients == clients_.end())
      clients = clients_.emplace(toplevel.service, places_->clientsOf(toplevel.service)).first;
    Units u = unitsOf(toplevel.service);
    placed = place(u, *reported, it->name, clients->second);
    if (placed && (!u.measured || placed->scale != u.scale)) {
      units_[toplevel.service].scale = placed->scale;
      units_[toplevel.service].measured = true;
      places_->measuredScale(toplevel.service, placed->scale);
    }
  }
  placements_[key(toplevel)] = placed;
  return placed;
}

std::optional<double> AtSpiReader::scaleOf(const std::string& service) {
  Units u = unitsOf(service);
  if (u.measured) return u.scale;
  if (!scaleAsked_.insert(service).second) return std::nullopt;
  // Any window of the application tells its scale.
  auto windows = childrenOf({Element{service, atspi::rootPath}});
  if (windows[0])
    for (const auto& w : *windows[0])
      if (auto p = placementOf(w)) return p->scale;
  return std::nullopt;
}

std::optional<Rect> AtSpiReader::frameOf(const Element& element, const Rect& reported) {
  if (!places_) return reported;
  const Item* it = item(element, 0);
  if (it && isToplevel(element, *it)) {
    if (auto p = placementOf(element, reported)) return p->frame;
    if (unitsOf(element.service).toplevelRelative) return std::nullopt;
  }
  return frameBelowToplevel(element, reported);
}

std::optional<Rect> AtSpiReader::frameBelowToplevel(const Element& element, const Rect& reported) {
  if (!places_) return reported;
  if (unitsOf(element.service).toplevelRelative) {
    auto top = toplevelOf(element);
    auto p = top ? placementOf(*top) : std::nullopt;
    if (!p) return std::nullopt;
    return toRoot(*p, reported);
  }
  double scale = scaleOf(element.service).value_or(1);
  return Rect{scale * reported.x, scale * reported.y, scale * reported.width, scale * reported.height};
}

std::string AtSpiReader::label(const Element& element, const std::string& name) {
  if (places_ && !name.empty() && unitsOf(element.service).classNames && isClassName(name)) return {};
  return name;
}

}  // namespace vellora::x11
