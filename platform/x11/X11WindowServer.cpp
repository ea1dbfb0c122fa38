#include "platform/x11/X11WindowServer.h"

#include <algorithm>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11WindowFacts.h"
#include "platform/x11/X11WindowModel.h"

namespace vellora::x11 {
namespace {

std::optional<nlohmann::json> describe(const X11WindowScan& s) {
  if (!s.connected) return std::nullopt;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& w : s.windows) {
    // A window whose owner nobody can name has no usable owner.
    if (w.pid <= 0) continue;
    nlohmann::json d = {
        {"kCGWindowNumber", w.id},
        {"kCGWindowOwnerPID", w.pid},
        {"kCGWindowBounds",
         {{"X", w.bounds.x}, {"Y", w.bounds.y}, {"Width", w.bounds.width}, {"Height", w.bounds.height}}},
        {"kCGWindowLayer", w.layer},
    };
    if (w.title) d["kCGWindowName"] = *w.title;
    if (w.alpha) d["kCGWindowAlpha"] = *w.alpha;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

X11WindowServer::X11WindowServer(X11Context& context)
    : context_(context), model_(X11WindowModel::of(context.displayName())) {}

X11WindowScan X11WindowServer::scan(bool viewableOnly) { return *snapshot(viewableOnly); }

std::shared_ptr<const X11WindowScan> X11WindowServer::snapshot(bool viewableOnly, Freshness freshness) {
  return model_.scan(context_.threadDisplay(), viewableOnly, freshness);
}

std::shared_ptr<const X11ProcessWindows> X11WindowServer::processWindows(std::optional<pid_t> pid) {
  return model_.processWindows(context_.threadDisplay(), pid);
}

pid_t X11ProcessWindows::activePidOf(const X11WindowScan& all) {
  for (const auto& w : all.windows)
    if (w.pid > 0 && w.id == all.activeWindow) return w.pid;
  return 0;
}

bool X11ProcessWindows::sameKind(const X11Window& a, const X11Window& b) {
  return a.overrideRedirect == b.overrideRedirect && a.normalType == b.normalType && a.className == b.className &&
         a.instanceName == b.instanceName && a.gtkApplicationId == b.gtkApplicationId;
}

X11ProcessWindows X11ProcessWindows::of(const X11WindowScan& all, pid_t pid, pid_t activePid) {
  X11ProcessWindows out;
  out.connected = all.connected;
  out.activePid = activePid;
  if (pid <= 0) return out;
  for (const auto& w : all.windows) {
    if (w.pid != pid ||
        std::any_of(out.kinds.begin(), out.kinds.end(), [&](const X11Window& kind) { return sameKind(kind, w); }))
      continue;
    X11Window kind;
    kind.id = w.id;
    kind.pid = w.pid;
    kind.overrideRedirect = w.overrideRedirect;
    kind.normalType = w.normalType;
    kind.instanceName = w.instanceName;
    kind.className = w.className;
    kind.gtkApplicationId = w.gtkApplicationId;
    out.kinds.push_back(std::move(kind));
  }
  return out;
}

X11WindowScan X11WindowServer::fullScan(Display* display, bool viewableOnly) {
  return fullPicture(display).scan(viewableOnly);
}

std::optional<nlohmann::json> X11WindowServer::windowDescriptions() { return describe(*snapshot(true)); }

std::optional<nlohmann::json> X11WindowServer::knownWindowDescriptions() {
  return describe(*snapshot(true, Freshness::received));
}

WindowServer::Listing X11WindowServer::windowDescriptionsUnless(std::uint64_t known) {
  auto scan = snapshot(true);
  if (!scan->connected) return {};
  if (scan->version != 0 && scan->version == known) return {true, std::nullopt, known};
  return {false, describe(*scan), scan->version};
}

}  // namespace vellora::x11
