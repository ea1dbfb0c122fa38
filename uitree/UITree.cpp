#include "uitree/UITree.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "ax/ElementFrame.h"
#include "text/Graphemes.h"
#include "wire/HelperError.h"

namespace vellora {

namespace {

// The order of the attributes in every row the walk keeps; a plain read
// fills the first columnCount only, a detailed one all.
enum Column {
  role,
  position,
  size,
  title,
  description,
  value,
  children,
  columnCount,
  states = columnCount,
  subrole,
  chosen,
  detailedCount
};
constexpr const char* attributeOf[detailedCount] = {
    axattr::role,  axattr::position, axattr::size,   axattr::title,   axattr::description,
    axattr::value, axattr::children, axattr::states, axattr::subrole, axattr::chosenValue};

// What a node's first read asks. A line shows the first label that is not
// empty, so the description is asked later and only where the title is
// empty, and a plain read's value only where both are: every read is a
// message to the application.
const std::vector<Column>& firstColumns(bool details) {
  // Never destroyed: a request may still run while the process ends.
  static const auto& plain = *new std::vector<Column>{role, position, size, title, children};
  static const auto& detailed =
      *new std::vector<Column>{role, position, size, title, value, children, states, subrole, chosen};
  return details ? detailed : plain;
}

bool isLabel(const AxRead& read) {
  const auto* s = read.as<std::string>();
  return s && !s->empty();
}

// The states a line shows, in the order it writes them.
constexpr const char* stateOrder[] = {axstate::focused,  axstate::disabled, axstate::checked,   axstate::mixed,
                                      axstate::selected, axstate::expanded, axstate::collapsed, axstate::pressed,
                                      axstate::editable, axstate::required, axstate::invalid,   axstate::busy};

// A state every element of the role has unless said otherwise tells the
// reader nothing: a text field is editable, a combo box closed.
bool isRoleDefault(const std::string& role, std::string_view state) {
  if (state == axstate::editable) return role == "AXTextField" || role == "AXTextArea";
  if (state == axstate::collapsed) return role == "AXComboBox";
  return false;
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
  std::string states;                // ",".joined words, empty when none shown
  std::optional<std::string> value;  // as written on the line
  std::vector<std::size_t> kids;
};

// More elements than the budget could ever show lines for.
constexpr std::size_t readAheadLimit = 4096;
// Siblings read together when the walk reaches unread ones.
constexpr std::size_t onDemandGroup = 128;

class Walk {
 public:
  Walk(AxBatchReader& reader, std::optional<Rect> screen, bool details)
      : reader_(reader), screen_(screen), details_(details) {}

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

  // Reads `asked` of these elements in one batch, into rows of the walk's
  // own column layout (columns not asked stay unread). `within`, when
  // given, tells the backend what a child must meet to be shown.
  std::vector<std::vector<AxRead>> readColumns(const std::vector<Element>& elements, const std::vector<Column>& asked,
                                               const std::vector<std::vector<Rect>>* within) {
    std::vector<std::string> names;
    names.reserve(asked.size());
    for (Column c : asked) names.emplace_back(attributeOf[c]);
    auto answers = within ? reader_.readShown(elements, names, *within) : reader_.read(elements, names);
    std::vector<std::vector<AxRead>> rows(elements.size());
    for (std::size_t k = 0; k < elements.size() && k < answers.size(); ++k) {
      if (answers[k].size() < names.size()) continue;
      rows[k].resize(details_ ? detailedCount : columnCount);
      for (std::size_t j = 0; j < asked.size(); ++j) rows[k][asked[j]] = std::move(answers[k][j]);
    }
    return rows;
  }

  // Reads the rows of these nodes in one batch (and their later labels
  // where a line needs them); returns their children.
  std::vector<std::size_t> fetch(const std::vector<std::size_t>& group) {
    std::vector<Element> elements;
    elements.reserve(group.size());
    // What a child must meet to be shown: the same tests place makes.
    std::vector<std::vector<Rect>> within(group.size());
    for (std::size_t k = 0; k < group.size(); ++k) {
      const Node& n = nodes_[group[k]];
      elements.push_back(n.element);
      if (n.clip) within[k].push_back(*n.clip);
      if (screen_) within[k].push_back(*screen_);
    }
    auto rows = readColumns(elements, firstColumns(details_), &within);
    fetched_ += group.size();
    std::vector<std::size_t> shown;
    for (std::size_t k = 0; k < group.size(); ++k) {
      nodes_[group[k]].fetched = true;
      if (!rows[k].empty() && place(group[k], rows[k])) shown.push_back(k);
    }
    for (Column later : {description, value}) {
      if (later == value && details_) continue;  // read with the rest
      std::vector<std::size_t> unlabelled;
      std::vector<Element> asked;
      for (std::size_t k : shown)
        if (!isLabel(rows[k][title]) && (later == description || !isLabel(rows[k][description]))) {
          unlabelled.push_back(k);
          asked.push_back(elements[k]);
        }
      if (asked.empty()) continue;
      auto more = readColumns(asked, {later}, nullptr);
      for (std::size_t u = 0; u < unlabelled.size(); ++u)
        if (!more[u].empty()) rows[unlabelled[u]][later] = std::move(more[u][later]);
    }
    std::vector<std::size_t> next;
    for (std::size_t k : shown)
      for (std::size_t child : settle(group[k], rows[k])) next.push_back(child);
    return next;
  }

  void readAhead(std::vector<std::size_t> level) {
    while (!level.empty() && fetched_ + level.size() <= readAheadLimit) level = fetch(level);
  }

  // Takes a node's role and frame from its row; false when the size and
  // clip tests drop it with everything beneath it.
  bool place(std::size_t i, const std::vector<AxRead>& row) {
    if (const auto* r = row[role].as<std::string>()) nodes_[i].role = *r;
    nodes_[i].frame = frameFrom(row[position], row[size]);
    if (const auto& f = nodes_[i].frame) {
      if (f->width < 1 || f->height < 1) return false;
      if (nodes_[i].clip && !intersects(*f, *nodes_[i].clip)) return false;
      if (screen_ && !intersects(*f, *screen_)) return false;
    }
    return true;
  }

  // Fills a placed node from its row and returns the children still to
  // visit.
  std::vector<std::size_t> settle(std::size_t i, const std::vector<AxRead>& row) {
    std::optional<Rect> childClip = nodes_[i].clip;
    if (nodes_[i].frame && nodes_[i].role == "AXWindow") childClip = nodes_[i].frame;
    nodes_[i].shown = true;
    std::optional<Column> labelFrom;
    for (Column c : {title, description, value}) {
      const auto* s = row[c].as<std::string>();
      if (s && !s->empty()) {
        nodes_[i].label = oneLine(text::firstGraphemes(*s, uitree::labelLength));
        labelFrom = c;
        break;
      }
    }
    if (details_) describe(nodes_[i], row, labelFrom == value);
    int childDepth = nodes_[i].depth + (hasLine(nodes_[i]) ? 1 : 0);
    if (childDepth > uitree::deepestDepth) return {};
    std::vector<std::size_t> kids;
    for (const auto& child : elementsOf(row[children])) kids.push_back(newNode(child, childDepth, childClip, i));
    nodes_[i].kids = kids;
    return kids;
  }

  // The states and the value of a detailed line.
  static void describe(Node& n, const std::vector<AxRead>& row, bool valueIsLabel) {
    if (const auto* words = row[states].as<std::vector<std::string>>())
      for (const char* state : stateOrder)
        if (std::find(words->begin(), words->end(), state) != words->end() && !isRoleDefault(n.role, state))
          n.states += (n.states.empty() ? "" : ",") + std::string(state);
    const auto* sub = row[subrole].as<std::string>();
    if (sub && *sub == secureTextFieldSubrole) return;
    // A combo box's own value is its chosen item (or its entry's text).
    const AxRead& current = row[chosen].as<std::string>() ? row[chosen] : row[value];
    if (valueIsLabel && &current == &row[value]) return;
    if (const auto* s = current.as<std::string>()) {
      if (s->empty()) return;
      std::string shown = oneLine(text::firstGraphemes(*s, uitree::labelLength));
      if (shown != n.label) n.value = std::move(shown);
    } else if (const auto* d = current.as<double>()) {
      n.value = number(*d);
    } else if (const auto* b = current.as<bool>()) {
      n.value = *b ? "1" : "0";
    }
  }

  // The shortest decimal that reads back as the same number: 50, 0.25.
  static std::optional<std::string> number(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    if (v == 0) v = 0;  // no "-0"
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, v);
    if (error != std::errc()) return std::nullopt;
    return std::string(buffer, end);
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
      if (!n.states.empty()) line += " {" + n.states + "}";
      if (n.value) line += " = \"" + *n.value + "\"";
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
  bool details_;
  std::vector<Node> nodes_;
  std::size_t fetched_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

UITree::UITree(Accessibility& accessibility) : accessibility_(accessibility) {}

std::string UITree::read(const std::string& turn, const ResolvedApp& app, bool details) {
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
  // A read that timed out says nothing of the windows: the application is
  // busy or hung, and may answer a later read.
  if (windows.empty() && !windowRows.empty() && !windowRows[0].empty() &&
      windowRows[0][0].status == axstatus::cannotComplete)
    throw HelperError(errc::failed, app.name + " is not answering: it gave no reply within " +
                                        std::to_string(static_cast<int>(uitree::messagingTimeout)) + " seconds");
  if (windows.empty()) throw HelperError(errc::appNotFound, app.name + " has no window");

  Walk walk(*reader, accessibility_.screenBounds(), details);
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
