#include "uitree/UITree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "session/HelperError.h"
#include "uitree/Graphemes.h"

namespace vellora {

namespace {

// The order of the attributes in every batch row.
enum Column { role, position, size, title, description, value, children, columnCount };
const std::vector<std::string>& columns() {
  // Never destroyed: a request may still run while the process ends.
  static const auto& names =
      *new std::vector<std::string>{axattr::role,        axattr::position, axattr::size,    axattr::title,
                                    axattr::description, axattr::value,    axattr::children};
  return names;
}

std::optional<Rect> frameFrom(const AxRead& position, const AxRead& size) {
  const Point* p = position.as<Point>();
  const Size* s = size.as<Size>();
  if (!p || !s) return std::nullopt;
  Rect r{p->x, p->y, s->width, s->height};
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
    return std::nullopt;
  return r;
}

bool intersects(const Rect& a, const Rect& b) {
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

std::string truncated(double v) {
  // Toward zero, saturating: a frame far off screen still prints.
  double t = std::trunc(v);
  if (t >= 9.2e18) return std::to_string(std::numeric_limits<std::int64_t>::max());
  if (t <= -9.2e18) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(t));
}

// One element, one line: a line break inside a label is written as the two
// characters \n, so an application's text cannot forge another element's
// line. CR LF is one break.
std::string oneLine(std::string_view label) {
  // Longest first, so CR LF is taken before CR.
  static constexpr std::string_view breaks[] = {"\r\n", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85",
                                                "\n",   "\r",           "\v",           "\f"};
  std::string out;
  out.reserve(label.size());
  std::size_t i = 0;
  while (i < label.size()) {
    std::size_t length = 0;
    for (std::string_view b : breaks)
      if (label.substr(i, b.size()) == b) {
        length = b.size();
        break;
      }
    if (length == 0) {
      out += label[i++];
      continue;
    }
    out += "\\n";
    i += length;
  }
  return out;
}

std::vector<Element> elementsOf(const AxRead& read) {
  if (const auto* list = read.as<std::vector<Element>>()) return *list;
  return {};
}

// One element as the walk sees it. Elements are read ahead level by level,
// so a backend can answer a whole level at once, up to a bound (past it, a
// huge list would cost more than the text can show); the rest is read when
// the walk reaches it, a family of siblings at a time. Either way the text
// comes out in tree order exactly as a one-element-at-a-time walk makes it.
struct Node {
  Element element;
  int depth = 0;
  std::optional<Rect> clip;
  std::optional<std::size_t> parent;
  bool fetched = false;
  bool shown = false;  // not dropped by the size and clip tests
  std::string role;
  std::optional<Rect> frame;
  std::optional<std::string> label;
  std::vector<std::size_t> kids;
};

// More elements than the budget could ever show lines for.
constexpr std::size_t readAheadLimit = 4096;
// Siblings read together when the walk reaches unread ones.
constexpr std::size_t onDemandGroup = 128;

class Walk {
 public:
  Walk(AxBatchReader& reader, std::optional<Rect> screen) : reader_(reader), screen_(screen) {}

  std::vector<std::string> lines;
  std::map<std::string, Element> table;
  bool cut = false;

  void run(const std::vector<Element>& windows) {
    std::vector<std::size_t> roots;
    roots.reserve(windows.size());
    for (const auto& w : windows) roots.push_back(newNode(w, 0, std::nullopt, std::nullopt));
    readAhead(roots);
    for (std::size_t r : roots) visit(r);
  }

 private:
  std::size_t newNode(const Element& element, int depth, std::optional<Rect> clip, std::optional<std::size_t> parent) {
    Node& n = nodes_.emplace_back();
    n.element = element;
    n.depth = depth;
    n.clip = clip;
    n.parent = parent;
    return nodes_.size() - 1;
  }

  // Reads the rows of these nodes in one batch; returns their children.
  std::vector<std::size_t> fetch(const std::vector<std::size_t>& group) {
    std::vector<Element> elements;
    elements.reserve(group.size());
    for (std::size_t i : group) elements.push_back(nodes_[i].element);
    auto rows = reader_.read(elements, columns());
    fetched_ += group.size();
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < group.size(); ++k) {
      nodes_[group[k]].fetched = true;
      if (k >= rows.size() || rows[k].size() < columnCount) continue;
      for (std::size_t child : settle(group[k], rows[k])) next.push_back(child);
    }
    return next;
  }

  void readAhead(std::vector<std::size_t> level) {
    while (!level.empty() && fetched_ + level.size() <= readAheadLimit) level = fetch(level);
  }

  // Fills one node from its row and returns the children still to visit.
  std::vector<std::size_t> settle(std::size_t i, const std::vector<AxRead>& row) {
    if (const auto* r = row[role].as<std::string>()) nodes_[i].role = *r;
    nodes_[i].frame = frameFrom(row[position], row[size]);
    std::optional<Rect> childClip = nodes_[i].clip;
    if (const auto& f = nodes_[i].frame) {
      if (f->width < 1 || f->height < 1) return {};
      if (nodes_[i].clip && !intersects(*f, *nodes_[i].clip)) return {};
      if (screen_ && !intersects(*f, *screen_)) return {};
      if (nodes_[i].role == "AXWindow") childClip = f;
    }
    nodes_[i].shown = true;
    for (Column c : {title, description, value}) {
      const auto* s = row[c].as<std::string>();
      if (s && !s->empty()) {
        nodes_[i].label = oneLine(text::firstGraphemes(*s, uitree::labelLength));
        break;
      }
    }
    int childDepth = nodes_[i].depth + (hasLine(nodes_[i]) ? 1 : 0);
    if (childDepth > uitree::deepestDepth) return {};
    std::vector<std::size_t> kids;
    for (const auto& child : elementsOf(row[children])) kids.push_back(newNode(child, childDepth, childClip, i));
    nodes_[i].kids = kids;
    return kids;
  }

  // Reached by the walk before being read ahead: read it with some of the
  // siblings still unread after it.
  void fetchOnDemand(std::size_t i) {
    std::vector<std::size_t> group{i};
    if (nodes_[i].parent) {
      const auto& siblings = nodes_[*nodes_[i].parent].kids;
      auto at = std::find(siblings.begin(), siblings.end(), i);
      for (auto it = at == siblings.end() ? at : at + 1; it != siblings.end() && group.size() < onDemandGroup; ++it)
        if (!nodes_[*it].fetched) group.push_back(*it);
    }
    fetch(group);
  }

  static bool hasLine(const Node& n) { return n.label || !(n.role.empty() || n.role == "AXGroup"); }

  void visit(std::size_t i) {
    if (cut || nodes_[i].depth > uitree::deepestDepth) return;
    if (!nodes_[i].fetched) fetchOnDemand(i);
    if (!nodes_[i].shown) return;
    const Node& n = nodes_[i];
    if (hasLine(n)) {
      std::string ref = "e" + std::to_string(table.size() + 1);
      table[ref] = n.element;
      std::string line(static_cast<std::size_t>(n.depth) * 2, ' ');
      line += "[" + ref + "] " + n.role;
      if (n.label) line += " \"" + *n.label + "\"";
      if (n.frame)
        line += " (" + truncated(n.frame->x) + "," + truncated(n.frame->y) + "," + truncated(n.frame->width) + "," +
                truncated(n.frame->height) + ")";
      bytes_ += line.size() + 1;
      if (bytes_ > uitree::budgetBytes) {
        cut = true;
        return;
      }
      lines.push_back(std::move(line));
    }
    // Copied: visiting a child may read more nodes, which can move the
    // vector's storage.
    std::vector<std::size_t> kids = nodes_[i].kids;
    for (std::size_t k : kids) visit(k);
  }

  AxBatchReader& reader_;
  std::optional<Rect> screen_;
  std::vector<Node> nodes_;
  std::size_t fetched_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

std::optional<Rect> axFrame(Accessibility& accessibility, const Element& element) {
  AxRead position = accessibility.copyAttribute(element, axattr::position);
  if (!position.ok()) return std::nullopt;
  AxRead size = accessibility.copyAttribute(element, axattr::size);
  return frameFrom(position, size);
}

UITree::UITree(Accessibility& accessibility) : accessibility_(accessibility) {}

std::string UITree::read(const std::string& turn, const ResolvedApp& app) {
  if (!accessibility_.isProcessTrusted())
    throw HelperError(errc::permissionNeeded, "Accessibility is not allowed for Vellora Computer Use");
  Element application = accessibility_.application(app.pid);
  if (application && !accessibility_.exposesTree(application))
    throw HelperError(errc::failed, app.name + " exposes no accessibility tree; use screenshots and coordinates");
  accessibility_.setMessagingTimeout(application, uitree::messagingTimeout);
  auto reader = accessibility_.batchReader(application);
  auto windowRows = reader->read({application}, {axattr::windows});
  std::vector<Element> windows;
  if (!windowRows.empty() && !windowRows[0].empty()) windows = elementsOf(windowRows[0][0]);
  if (windows.empty()) throw HelperError(errc::appNotFound, app.name + " has no window");

  Walk walk(*reader, accessibility_.screenBounds());
  walk.run(windows);

  RefTable table;
  for (auto& [ref, element] : walk.table) table.emplace(ref, Ref{std::move(element), app.pid});
  {
    std::scoped_lock hold(lock_);
    refs_[turn] = std::move(table);
  }

  std::string text;
  for (std::size_t i = 0; i < walk.lines.size(); ++i) {
    if (i) text += '\n';
    text += walk.lines[i];
  }
  if (walk.cut) {
    if (!walk.lines.empty()) text += '\n';
    text += uitree::cutLine;
  }
  return text;
}

Element UITree::element(const std::string& turn, const std::string& ref, const ResolvedApp& app) {
  std::optional<Ref> found;
  {
    std::scoped_lock hold(lock_);
    auto table = refs_.find(turn);
    if (table != refs_.end()) {
      auto it = table->second.find(ref);
      if (it != table->second.end()) found = it->second;
    }
  }
  if (!found) throw HelperError(errc::badRequest, ref + " is not in the latest tree of this turn");
  if (found->pid != app.pid) throw HelperError(errc::targetChanged, ref + " is not in " + app.name);
  return found->element;
}

void UITree::forget(const std::string& turn) {
  std::scoped_lock hold(lock_);
  refs_.erase(turn);
}

}  // namespace vellora
