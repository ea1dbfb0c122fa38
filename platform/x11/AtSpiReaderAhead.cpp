// Reading ahead of a walk: below a shown element, the children that can be
// shown are listed and read as soon as their own answers arrive, on the
// chain of the batch that listed them. A walk reads exactly these next
// (every child of a shown element, and the children of those that are
// shown), one batch per level; read ahead, they cost the application no
// idle round trip between levels. Only short lists are read ahead: a large
// container is left to the walk, which reads it by index.
#include <gio/gio.h>

#include "platform/x11/AtSpiChain.h"
#include "platform/x11/AtSpiReader.h"
#include "platform/x11/AtSpiRoles.h"

namespace vellora::x11 {

namespace {

using atspi::accessibleInterface;

bool meets(const Rect& a, const Rect& b) {
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

}  // namespace

bool AtSpiReader::canBeShown(const Element& element, const std::vector<Rect>& within) {
  auto known = extents_.find(key(element));
  if (known == extents_.end() || known->second.result != CallResult::ok) return true;  // no frame: never dropped
  auto frame = frameOf(element, known->second.rect);
  if (!frame) return true;
  if (frame->width < 1 || frame->height < 1) return false;
  for (const Rect& r : within)
    if (!meets(*frame, r)) return false;
  return true;
}

void AtSpiReader::readAhead(CallChain& chain, const std::vector<Element>& kids, const std::vector<Rect>& within) {
  auto consider = [this, &chain, within](const Element& kid) {
    const std::string k = key(kid);
    auto it = items_.find(k);
    if (it == items_.end() || isDead(kid.service)) return;
    const Item& item = it->second;
    // A window clips what it holds by its own frame; a bulk cache's
    // counts are not trusted; a long list is read by index.
    if (item.fromCache || item.childCount <= 0 || item.childCount > largeChildCount || ahead_.count(k) ||
        asking_.count(k + "\nchildren") || roleOf(kid, item) == "AXWindow" || aheadCount_ >= aheadLimit)
      return;
    if (!canBeShown(kid, within)) return;
    asking_.insert(k + "\nchildren");
    chain.add({kid.service, kid.path, accessibleInterface, "GetChildren", nullptr, "(a(so))"},
              [this, &chain, kid, k, within](Reply& r) {
                asking_.erase(k + "\nchildren");
                if (!settle(kid, static_cast<int>(r.result))) return;
                GVariant* array = g_variant_get_child_value(r.value.get(), 0);
                std::vector<Element> list;
                GVariantIter iter;
                g_variant_iter_init(&iter, array);
                while (GVariant* child = g_variant_iter_next_value(&iter)) {
                  if (Element e = atspi::reference(child)) list.push_back(std::move(e));
                  g_variant_unref(child);
                }
                g_variant_unref(array);
                learnChildren(kid, list);
                ahead_[k] = list;
                readAhead(chain, list, within);
              });
  };
  std::vector<Element> fresh;
  for (const auto& kid : kids)
    if (aheadCount_ < aheadLimit) {
      ++aheadCount_;
      fresh.push_back(kid);
    }
  askItems(chain, fresh, true, 0, consider);
}

}  // namespace vellora::x11
