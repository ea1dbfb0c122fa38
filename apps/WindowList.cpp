#include "apps/WindowList.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace vellora {
namespace {

using nlohmann::json;

// A number converts only when the target type holds it exactly, the way the
// window server's numbers bridge: 3.0 is the integer 3, 3.5 and -1 are no
// window number at all. Booleans are not numbers here.
template <typename Int>
std::optional<Int> exactInteger(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return std::nullopt;
    if (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::nullopt;
    return static_cast<Int>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds are exact powers of two, so the comparisons are exact too.
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    if (d < static_cast<double>(std::numeric_limits<Int>::min())) return std::nullopt;
    if (d >= std::ldexp(1.0, std::numeric_limits<Int>::digits)) return std::nullopt;
    return static_cast<Int>(d);
  }
  return std::nullopt;
}

template <typename Int>
std::optional<Int> integerAt(const json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? std::nullopt : exactInteger<Int>(*it);
}

std::optional<double> numberAt(const json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The rectangle dictionary converts only when all four keys hold numbers.
std::optional<Rect> boundsAt(const json& d) {
  auto it = d.find("kCGWindowBounds");
  if (it == d.end() || !it->is_object()) return std::nullopt;
  auto x = numberAt(*it, "X"), y = numberAt(*it, "Y");
  auto w = numberAt(*it, "Width"), h = numberAt(*it, "Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

std::optional<WindowInfo> windowInfo(const json& d) {
  if (!d.is_object()) return std::nullopt;
  auto id = integerAt<std::uint32_t>(d, "kCGWindowNumber");
  auto pid = integerAt<std::int32_t>(d, "kCGWindowOwnerPID");
  auto bounds = boundsAt(d);
  if (!id || !pid || !bounds) return std::nullopt;
  WindowInfo w;
  w.id = *id;
  w.pid = *pid;
  w.bounds = *bounds;
  w.layer = integerAt<std::int64_t>(d, "kCGWindowLayer").value_or(0);
  auto name = d.find("kCGWindowName");
  if (name != d.end() && name->is_string()) w.title = name->get<std::string>();
  w.alpha = numberAt(d, "kCGWindowAlpha").value_or(1.0);
  return w;
}

}  // namespace

std::vector<WindowInfo> windowInfos(const nlohmann::json& descriptions) {
  std::vector<WindowInfo> out;
  if (!descriptions.is_array()) return out;
  out.reserve(descriptions.size());
  for (const auto& d : descriptions)
    if (auto w = windowInfo(d)) out.push_back(std::move(*w));
  return out;
}

std::vector<WindowInfo> onScreenWindows(WindowServer& server) { return *sharedOnScreenWindows(server); }

std::shared_ptr<const std::vector<WindowInfo>> sharedOnScreenWindows(WindowServer& server) {
  struct Kept {
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<WindowInfo>> windows;
  };
  // The last list read, from whichever window server: versions name one
  // list in the whole process. Never destroyed, for the threads still at
  // work while the process exits.
  static auto& lock = *new std::mutex;
  static auto& kept = *new Kept;
  Kept known;
  {
    std::scoped_lock hold(lock);
    known = kept;
  }
  const std::uint64_t asked = known.windows ? known.version : 0;
  WindowServer::Listing listing = server.windowDescriptionsUnless(asked);
  if (listing.same && asked != 0) return known.windows;
  auto windows = std::make_shared<const std::vector<WindowInfo>>(
      listing.descriptions ? windowInfos(*listing.descriptions) : std::vector<WindowInfo>{});
  if (listing.version != 0) {
    std::scoped_lock hold(lock);
    kept = {listing.version, windows};
  }
  return windows;
}

std::vector<WindowInfo> knownOnScreenWindows(WindowServer& server) {
  auto descriptions = server.knownWindowDescriptions();
  if (!descriptions) return {};
  return windowInfos(*descriptions);
}

}  // namespace vellora
