#include "platform/x11/AtSpiUnits.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace vellora::x11 {

namespace {

// Scale factors toolkits use; a measured ratio this close to one is that
// one (extents are whole numbers in the toolkit's units, so a ratio of
// sizes is a little off).
constexpr double knownScales[] = {1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4};
// Client-side margins around a GTK 4 window without a shadow property (its
// resize border) are a few pixels; a bigger gap is another window.
constexpr double widestMargin = 64;

double snapped(double s) {
  for (double k : knownScales)
    if (std::abs(s - k) <= 0.03 * k) return k;
  return s;
}

struct Candidate {
  Placement placement;
  double error = 0;
  bool titled = false;
  bool viewable = false;
  bool betterThan(const Candidate& o) const {
    if (titled != o.titled) return titled;
    if (viewable != o.viewable) return viewable;
    return error < o.error;
  }
};

Rect grown(const Rect& r, const std::vector<long>& by) {
  return {r.x - double(by[0]), r.y - double(by[2]), r.width + double(by[0] + by[1]), r.height + double(by[2] + by[3])};
}

std::optional<Candidate> onScreen(const Rect& reported, const XClient& c) {
  if (reported.width < 1 || reported.height < 1) return std::nullopt;
  // GTK 3 reports the frame with the manager's decorations, Qt its client
  // area; a client drawing its own shadow may count it in.
  std::vector<Rect> targets{c.frame, c.client};
  if (c.shadow && c.shadow->size() == 4) targets.push_back(grown(c.frame, *c.shadow));
  std::optional<Candidate> best;
  for (const Rect& t : targets) {
    double s = snapped(t.width / reported.width);
    if (!(s > 0)) continue;
    double error = std::max({std::abs(s * reported.x - t.x), std::abs(s * reported.y - t.y),
                             std::abs(s * reported.width - t.width), std::abs(s * reported.height - t.height)});
    if (error > s + 1) continue;
    if (!best || error < best->error) best = Candidate{{{0, 0}, s, c.id, c.frame}, error, false, c.viewable};
  }
  return best;
}

std::optional<Candidate> inToplevel(const Units& units, const Rect& reported, const XClient& c) {
  if (reported.width < 1 || reported.height < 1) return std::nullopt;
  std::vector<double> scales{units.scale};
  for (double s : {1.0, 2.0, 3.0})
    if (std::find(scales.begin(), scales.end(), s) == scales.end()) scales.push_back(s);
  std::optional<Candidate> best;
  for (double s : scales) {
    double left = 0, top = 0, error = 0;
    if (c.shadow && c.shadow->size() == 4) {
      const auto& e = *c.shadow;
      double w = c.client.width - double(e[0] + e[1]), h = c.client.height - double(e[2] + e[3]);
      error = std::max(std::abs(w - s * reported.width), std::abs(h - s * reported.height));
      if (error > s + 1) continue;
      left = double(e[0]);
      top = double(e[2]);
    } else {
      // The window's margins are the same on every side.
      left = (c.client.width - s * reported.width) / 2;
      top = (c.client.height - s * reported.height) / 2;
      if (left < -1 || top < -1 || left > widestMargin || top > widestMargin) continue;
      error = std::abs(left - top);
      if (error > 1) continue;
      left = std::max(left, 0.0);
      top = std::max(top, 0.0);
    }
    Candidate k{{{c.client.x + left, c.client.y + top}, s, c.id, c.frame}, error, false, c.viewable};
    if (!best || k.error < best->error) best = k;
  }
  return best;
}

}  // namespace

Units unitsOf(const std::string& toolkitName, const std::string& toolkitVersion) {
  Units u;
  std::string name = toolkitName;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  int major = 0;
  for (char ch : toolkitVersion) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) break;
    major = major * 10 + (ch - '0');
  }
  if (name == "gtk" && major >= 4) {
    u.toplevelRelative = true;
    u.classNames = true;
  }
  return u;
}

std::optional<Placement> place(const Units& units, const Rect& reported, const std::string& title,
                               const std::vector<XClient>& clients) {
  std::optional<Candidate> best;
  for (const auto& c : clients) {
    bool sameTitle = !title.empty() && title == c.title;
    std::optional<Candidate> k;
    if (units.toplevelRelative) {
      if (!title.empty() && !c.title.empty() && !sameTitle) continue;
      k = inToplevel(units, reported, c);
    } else {
      k = onScreen(reported, c);
    }
    if (!k) continue;
    k->titled = sameTitle;
    if (!best || k->betterThan(*best)) best = k;
  }
  if (!best) return std::nullopt;
  return best->placement;
}

Rect toRoot(const Placement& p, const Rect& r) {
  return {p.offset.x + p.scale * r.x, p.offset.y + p.scale * r.y, p.scale * r.width, p.scale * r.height};
}

Point toApplication(const Placement& p, Point root) {
  return {(root.x - p.offset.x) / p.scale, (root.y - p.offset.y) / p.scale};
}

bool isClassName(const std::string& name) {
  int words = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    if (!std::isupper(static_cast<unsigned char>(name[i]))) return false;
    std::size_t start = i++;
    while (i < name.size() &&
           (std::islower(static_cast<unsigned char>(name[i])) || std::isdigit(static_cast<unsigned char>(name[i]))))
      ++i;
    if (i - start < 2) return false;
    ++words;
  }
  return words >= 2;
}

}  // namespace vellora::x11
