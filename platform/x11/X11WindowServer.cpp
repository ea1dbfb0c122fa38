#include "platform/x11/X11WindowServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/x11/X11Context.h"
#include "platform/x11/XcbReplies.h"

namespace vellora::x11 {
namespace {

// Every query of a scan step is sent before the first answer is read, so a
// snapshot costs a handful of round trips whatever the number of windows.
// Errors (a window that went away) arrive with their answer and only drop
// that answer.

enum AtomIndex {
  netClientListStacking,
  netClientList,
  netActiveWindow,
  netWmPid,
  netWmName,
  utf8String,
  netWmWindowType,
  netWmState,
  netWmWindowOpacity,
  netFrameExtents,
  gtkFrameExtents,
  gtkApplicationId,
  wmState,
  typeDesktop,
  typeDock,
  typeToolbar,
  typeMenu,
  typeUtility,
  typeSplash,
  typeDialog,
  typeDropdownMenu,
  typePopupMenu,
  typeTooltip,
  typeNotification,
  typeCombo,
  typeDnd,
  typeNormal,
  stateAbove,
  stateBelow,
  stateHidden,
  atomCount
};

constexpr const char* atomNames[atomCount] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS",
    "_GTK_APPLICATION_ID",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_BELOW",
    "_NET_WM_STATE_HIDDEN",
};

constexpr std::int64_t notListed = INT64_MIN;
constexpr std::int64_t overlayLayer = 102;

// The layer each window type puts a window in; the header's table.
constexpr std::pair<AtomIndex, std::int64_t> typeLayers[] = {
    {typeDesktop, notListed}, {typeNormal, 0},         {typeDialog, 0},      {typeSplash, 0},
    {typeToolbar, 3},         {typeMenu, 3},           {typeUtility, 19},    {typeDock, 20},
    {typeNotification, 25},   {typeDropdownMenu, 101}, {typePopupMenu, 101}, {typeCombo, 101},
    {typeTooltip, 200},       {typeDnd, 500},
};

struct Atoms {
  std::array<xcb_atom_t, atomCount> atom{};
  xcb_atom_t operator[](AtomIndex i) const { return atom[i]; }
};

using xcbr::answer;
template <typename T>
using Reply = xcbr::Reply<T>;

// Atoms are the server's, fixed for its life; each connection asks once.
const Atoms& atomsOf(Display* display, xcb_connection_t* c) {
  thread_local std::unordered_map<Display*, Atoms> cache;
  auto it = cache.find(display);
  if (it != cache.end()) return it->second;
  std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
  for (int i = 0; i < atomCount; ++i)
    cookies[i] =
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(atomNames[i])), atomNames[i]);
  Atoms atoms;
  for (int i = 0; i < atomCount; ++i)
    if (auto r = answer(xcb_intern_atom_reply, c, cookies[i])) atoms.atom[i] = r->atom;
  return cache.emplace(display, atoms).first->second;
}

bool hasXRes(Display* display) {
  thread_local std::unordered_map<Display*, bool> cache;
  auto it = cache.find(display);
  if (it != cache.end()) return it->second;
  int event = 0, error = 0;
  bool present = XResQueryExtension(display, &event, &error);
  cache.emplace(display, present);
  return present;
}

xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                              std::uint32_t longs = 1024) {
  return xcb_get_property(c, 0, w, property, type, 0, longs);
}

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_get_property_cookie_t cookie, xcb_atom_t type) {
  std::vector<std::uint32_t> out;
  auto r = answer(xcb_get_property_reply, c, cookie);
  if (!r || r->type != type || r->format != 32) return out;
  auto* items = static_cast<std::uint32_t*>(xcb_get_property_value(r.get()));
  out.assign(items, items + xcb_get_property_value_length(r.get()) / 4);
  return out;
}

std::optional<std::string> utf8(xcb_connection_t* c, xcb_get_property_cookie_t cookie, xcb_atom_t type) {
  auto r = answer(xcb_get_property_reply, c, cookie);
  if (!r || r->type != type || r->format != 8) return std::nullopt;
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

// WM_NAME in whatever encoding the client chose, converted to UTF-8.
std::optional<std::string> legacyName(Display* d, xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  auto r = answer(xcb_get_property_reply, c, cookie);
  if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
  XTextProperty property{};
  property.value = static_cast<unsigned char*>(xcb_get_property_value(r.get()));
  property.encoding = r->type;
  property.format = 8;
  property.nitems = static_cast<unsigned long>(xcb_get_property_value_length(r.get()));
  char** list = nullptr;
  int count = 0;
  std::optional<std::string> out;
  if (Xutf8TextPropertyToTextList(d, &property, &list, &count) >= Success && list) {
    std::string joined;
    for (int i = 0; i < count; ++i) joined += list[i];
    out = joined;
    XFreeStringList(list);
  }
  return out;
}

// WM_CLASS: instance and class, two strings each ending in a zero byte.
std::pair<std::string, std::string> classHint(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  auto r = answer(xcb_get_property_reply, c, cookie);
  if (!r || r->type != XCB_ATOM_STRING || r->format != 8) return {};
  std::string raw(static_cast<const char*>(xcb_get_property_value(r.get())),
                  static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  auto zero = raw.find('\0');
  if (zero == std::string::npos) return {raw, ""};
  std::string instance = raw.substr(0, zero), rest = raw.substr(zero + 1);
  if (auto end = rest.find('\0'); end != std::string::npos) rest.resize(end);
  return {instance, rest};
}

pid_t serverPid(Display* d, std::uint32_t w) {
  if (!hasXRes(d)) return 0;
  XErrorTrap trap(d);
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  pid_t pid = 0;
  if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(count, values);
  }
  return pid > 0 ? pid : 0;
}

std::int64_t layerOf(const std::vector<std::uint32_t>& types, const std::vector<std::uint32_t>& states,
                     const Atoms& atoms, bool overrideRedirect, bool& normalType) {
  std::int64_t layer = 0;
  bool typed = false;
  for (std::uint32_t type : types) {
    for (auto [index, value] : typeLayers) {
      if (atoms[index] == type) {
        layer = value;
        typed = true;
        break;
      }
    }
    if (typed) break;
  }
  if (layer == notListed) return layer;
  normalType = layer == 0 && !overrideRedirect;
  if (layer == 0) {
    for (std::uint32_t state : states) {
      if (state == atoms[stateAbove]) layer = 3;
      if (state == atoms[stateBelow] && layer == 0) layer = -1;
    }
  }
  if (overrideRedirect && layer == 0) layer = overlayLayer;
  return layer;
}

struct Candidate {
  xcb_window_t window;
  bool overrideRedirect;
  std::size_t order;  // bottom to top
};

// The queries of one window, all sent before any is read.
struct Pending {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t position;
  xcb_get_property_cookie_t type, state, frame, shadow, netName, name, opacity, pid, wmClass, gtkId;
};

Pending send(xcb_connection_t* c, xcb_window_t w, xcb_window_t root, const Atoms& atoms, bool appFacts) {
  Pending p{};
  p.attributes = xcb_get_window_attributes(c, w);
  p.geometry = xcb_get_geometry(c, w);
  p.position = xcb_translate_coordinates(c, w, root, 0, 0);
  p.type = ask(c, w, atoms[netWmWindowType], XCB_ATOM_ATOM);
  p.state = ask(c, w, atoms[netWmState], XCB_ATOM_ATOM);
  p.frame = ask(c, w, atoms[netFrameExtents], XCB_ATOM_CARDINAL, 4);
  p.shadow = ask(c, w, atoms[gtkFrameExtents], XCB_ATOM_CARDINAL, 4);
  p.netName = ask(c, w, atoms[netWmName], atoms[utf8String], 16384);
  p.name = ask(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 16384);
  p.opacity = ask(c, w, atoms[netWmWindowOpacity], XCB_ATOM_CARDINAL, 1);
  p.pid = ask(c, w, atoms[netWmPid], XCB_ATOM_CARDINAL, 1);
  if (appFacts) {
    p.wmClass = ask(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024);
    p.gtkId = ask(c, w, atoms[gtkApplicationId], atoms[utf8String], 1024);
  }
  return p;
}

// Reads one window's answers (every one, so none is left unread); false
// when it is gone or not to be listed.
bool receive(Display* d, xcb_connection_t* c, const Atoms& atoms, const Candidate& cand, Pending& p, const Rect& screen,
             bool viewableOnly, bool appFacts, X11Window& out) {
  auto attributes = answer(xcb_get_window_attributes_reply, c, p.attributes);
  auto geometry = answer(xcb_get_geometry_reply, c, p.geometry);
  auto position = answer(xcb_translate_coordinates_reply, c, p.position);
  auto types = cardinals(c, p.type, XCB_ATOM_ATOM);
  auto states = cardinals(c, p.state, XCB_ATOM_ATOM);
  auto frame = cardinals(c, p.frame, XCB_ATOM_CARDINAL);
  auto shadow = cardinals(c, p.shadow, XCB_ATOM_CARDINAL);
  out.title = utf8(c, p.netName, atoms[utf8String]);
  auto name = legacyName(d, c, p.name);
  auto opacity = cardinals(c, p.opacity, XCB_ATOM_CARDINAL);
  auto pid = cardinals(c, p.pid, XCB_ATOM_CARDINAL);
  if (appFacts) {
    std::tie(out.instanceName, out.className) = classHint(c, p.wmClass);
    out.gtkApplicationId = utf8(c, p.gtkId, atoms[utf8String]).value_or("");
  }

  if (!attributes || !geometry || !position) return false;
  out.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  if (viewableOnly && !out.viewable) return false;
  if (attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) return false;
  out.id = cand.window;
  out.overrideRedirect = cand.overrideRedirect;
  out.layer = layerOf(types, states, atoms, cand.overrideRedirect, out.normalType);
  if (out.layer == notListed) return false;
  // Minimized by a manager that leaves the window mapped: not on screen.
  if (viewableOnly && std::find(states.begin(), states.end(), atoms[stateHidden]) != states.end()) return false;

  double border = geometry->border_width;
  double left = border, right = border, top = border, bottom = border;
  if (frame.size() == 4) left += frame[0], right += frame[1], top += frame[2], bottom += frame[3];
  // Client-side decorations draw their shadow inside the window; the visible
  // window is what lies within it.
  if (shadow.size() == 4) left -= shadow[0], right -= shadow[1], top -= shadow[2], bottom -= shadow[3];
  out.bounds = Rect{position->dst_x - left, position->dst_y - top, geometry->width + left + right,
                    geometry->height + top + bottom};
  // Mapped but parked outside every screen (the manager's check window,
  // toolkits' hidden helpers): not on screen.
  if (viewableOnly && out.bounds.intersected(screen).isEmpty()) return false;

  if (!out.title) out.title = name;
  if (!opacity.empty()) out.alpha = static_cast<double>(opacity[0]) / 4294967295.0;
  if (!pid.empty() && pid[0] > 0 && pid[0] < 0x7fffffff) out.pid = static_cast<pid_t>(pid[0]);
  return true;
}

std::vector<xcb_window_t> windowList(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  auto items = cardinals(c, cookie, XCB_ATOM_WINDOW);
  return {items.begin(), items.end()};
}

// Without the manager's list (none runs, or it is restarting) the clients
// are the top-level windows, or their direct children, that carry WM_STATE.
std::vector<xcb_window_t> clientsWithoutManager(xcb_connection_t* c, const std::vector<xcb_window_t>& topLevels,
                                                const Atoms& atoms) {
  auto marked = [&](const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> cookies;
    for (xcb_window_t w : windows) cookies.push_back(ask(c, w, atoms[wmState], XCB_GET_PROPERTY_TYPE_ANY, 0));
    std::vector<bool> out;
    for (auto cookie : cookies) {
      auto r = answer(xcb_get_property_reply, c, cookie);
      out.push_back(r && r->type != XCB_ATOM_NONE);
    }
    return out;
  };
  auto topMarked = marked(topLevels);
  std::vector<xcb_query_tree_cookie_t> trees;
  for (std::size_t i = 0; i < topLevels.size(); ++i)
    if (!topMarked[i]) trees.push_back(xcb_query_tree(c, topLevels[i]));
  std::vector<xcb_window_t> clients, children;
  std::vector<std::size_t> childOf;
  std::size_t tree = 0;
  std::vector<std::vector<xcb_window_t>> kids(topLevels.size());
  for (std::size_t i = 0; i < topLevels.size(); ++i) {
    if (topMarked[i]) continue;
    if (auto r = answer(xcb_query_tree_reply, c, trees[tree])) {
      auto* list = xcb_query_tree_children(r.get());
      kids[i].assign(list, list + xcb_query_tree_children_length(r.get()));
    }
    ++tree;
    for (xcb_window_t k : kids[i]) {
      children.push_back(k);
      childOf.push_back(i);
    }
  }
  auto childMarked = marked(children);
  std::vector<xcb_window_t> found(topLevels.size(), XCB_WINDOW_NONE);
  for (std::size_t k = 0; k < children.size(); ++k)
    if (childMarked[k] && found[childOf[k]] == XCB_WINDOW_NONE) found[childOf[k]] = children[k];
  for (std::size_t i = 0; i < topLevels.size(); ++i) {
    if (topMarked[i])
      clients.push_back(topLevels[i]);
    else if (found[i] != XCB_WINDOW_NONE)
      clients.push_back(found[i]);
  }
  return clients;
}

}  // namespace

X11WindowServer::X11WindowServer(X11Context& context) : context_(context) {}

X11WindowScan X11WindowServer::scan(bool viewableOnly) {
  X11WindowScan result;
  Display* d = context_.threadDisplay();
  if (!d) return result;
  xcb_connection_t* c = XGetXCBConnection(d);
  if (!c || xcb_connection_has_error(c)) return result;
  // Errors of the synchronous Xlib calls below must not reach Xlib's
  // default handler. Every XCB request here has its answer read, so there is
  // nothing left to wait for at the end.
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  const Atoms& atoms = atomsOf(d, c);
  const int screenNumber = DefaultScreen(d);
  const xcb_window_t root = static_cast<xcb_window_t>(RootWindow(d, screenNumber));
  const Rect screen{0, 0, static_cast<double>(DisplayWidth(d, screenNumber)),
                    static_cast<double>(DisplayHeight(d, screenNumber))};
  result.connected = true;

  // Step 1: the root's children, the manager's lists, the active window.
  auto treeCookie = xcb_query_tree(c, root);
  auto stackingCookie = ask(c, root, atoms[netClientListStacking], XCB_ATOM_WINDOW, 65536);
  auto listCookie = ask(c, root, atoms[netClientList], XCB_ATOM_WINDOW, 65536);
  auto activeCookie = ask(c, root, atoms[netActiveWindow], XCB_ATOM_WINDOW, 1);
  std::vector<xcb_window_t> topLevels;
  if (auto r = answer(xcb_query_tree_reply, c, treeCookie)) {
    auto* list = xcb_query_tree_children(r.get());
    topLevels.assign(list, list + xcb_query_tree_children_length(r.get()));
  }
  std::vector<xcb_window_t> clients = windowList(c, stackingCookie);
  std::vector<xcb_window_t> listed = windowList(c, listCookie);
  if (clients.empty()) clients = std::move(listed);
  if (auto active = cardinals(c, activeCookie, XCB_ATOM_WINDOW); !active.empty()) result.activeWindow = active[0];
  if (clients.empty()) clients = clientsWithoutManager(c, topLevels, atoms);

  std::unordered_map<xcb_window_t, std::size_t> position;
  for (std::size_t i = 0; i < topLevels.size(); ++i) position.emplace(topLevels[i], i);

  // Whether each top-level window is an override-redirect one is asked now,
  // so that its answers come with the first round of step 2.
  std::vector<xcb_get_window_attributes_cookie_t> topAttributes;
  topAttributes.reserve(topLevels.size());
  for (xcb_window_t w : topLevels) topAttributes.push_back(xcb_get_window_attributes(c, w));

  // Step 2: each client's top-level ancestor (its frame, or itself), walking
  // up one level per round for all clients at once.
  std::vector<xcb_window_t> topOf(clients.size(), XCB_WINDOW_NONE), at = clients;
  for (int depth = 0; depth < 8; ++depth) {
    std::vector<std::pair<std::size_t, xcb_query_tree_cookie_t>> asked;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (topOf[i] != XCB_WINDOW_NONE || at[i] == XCB_WINDOW_NONE) continue;
      if (position.count(at[i])) {
        topOf[i] = at[i];
        continue;
      }
      asked.emplace_back(i, xcb_query_tree(c, at[i]));
    }
    if (asked.empty()) break;
    for (auto [i, cookie] : asked) {
      auto r = answer(xcb_query_tree_reply, c, cookie);
      if (!r || r->parent == XCB_WINDOW_NONE) {
        at[i] = XCB_WINDOW_NONE;  // gone
      } else if (r->parent == root) {
        topOf[i] = at[i];
      } else {
        at[i] = r->parent;
      }
    }
  }

  // The server's stacking of the top-level windows orders everything; a
  // client whose frame is not among them (it was just reparented) keeps its
  // place after the client below it in the manager's list.
  std::vector<Candidate> candidates;
  std::unordered_set<xcb_window_t> taken;
  std::size_t below = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (topOf[i] == XCB_WINDOW_NONE) continue;
    auto it = position.find(topOf[i]);
    std::size_t order = it != position.end() ? it->second : below;
    below = order;
    taken.insert(topOf[i]);
    taken.insert(clients[i]);
    candidates.push_back({clients[i], false, order});
  }
  // Override-redirect windows are nobody's client: found among the root's
  // children.
  for (std::size_t i = 0; i < topLevels.size(); ++i) {
    auto r = answer(xcb_get_window_attributes_reply, c, topAttributes[i]);
    if (!taken.count(topLevels[i]) && r && r->override_redirect && r->map_state == XCB_MAP_STATE_VIEWABLE)
      candidates.push_back({topLevels[i], true, i});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.order > b.order; });

  // Step 3: everything about every candidate, in one go.
  const bool appFacts = !viewableOnly;
  std::vector<Pending> pending;
  pending.reserve(candidates.size());
  for (const auto& cand : candidates) pending.push_back(send(c, cand.window, root, atoms, appFacts));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    X11Window w;
    if (receive(d, c, atoms, candidates[i], pending[i], screen, viewableOnly, appFacts, w))
      result.windows.push_back(std::move(w));
  }
  // The few clients that do not say their process: the server knows it.
  for (auto& w : result.windows)
    if (w.pid <= 0) w.pid = serverPid(d, w.id);
  return result;
}

std::optional<nlohmann::json> X11WindowServer::windowDescriptions() {
  X11WindowScan s = scan(true);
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

}  // namespace vellora::x11
