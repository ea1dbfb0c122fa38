#include "platform/x11/X11WindowFacts.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "platform/x11/X11Context.h"
#include "platform/x11/XcbReplies.h"

namespace vellora::x11 {
namespace {

using A = AtomId;
using xcbr::answer;

constexpr std::int64_t notListed = INT64_MIN;
constexpr std::int64_t overlayLayer = 102;

// The layer each window type puts a window in; the header's table.
constexpr std::pair<A, std::int64_t> typeLayers[] = {
    {A::typeDesktop, notListed}, {A::typeNormal, 0},         {A::typeDialog, 0},      {A::typeSplash, 0},
    {A::typeToolbar, 3},         {A::typeMenu, 3},           {A::typeUtility, 19},    {A::typeDock, 20},
    {A::typeNotification, 25},   {A::typeDropdownMenu, 101}, {A::typePopupMenu, 101}, {A::typeCombo, 101},
    {A::typeTooltip, 200},       {A::typeDnd, 500},
};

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

// WM_NAME in whatever encoding the client chose, converted to UTF-8; and as
// it reads when it is plain STRING.
void legacyName(Display* d, xcb_connection_t* c, xcb_get_property_cookie_t cookie, WindowFacts& out, std::mutex* xlib) {
  out.legacyName.reset();
  out.plainName.reset();
  auto r = answer(xcb_get_property_reply, c, cookie);
  if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return;
  if (r->type == XCB_ATOM_STRING)
    out.plainName = std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                                static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  XTextProperty property{};
  property.value = static_cast<unsigned char*>(xcb_get_property_value(r.get()));
  property.encoding = r->type;
  property.format = 8;
  property.nitems = static_cast<unsigned long>(xcb_get_property_value_length(r.get()));
  char** list = nullptr;
  int count = 0;
  std::unique_lock<std::mutex> hold;
  if (xlib) hold = std::unique_lock(*xlib);
  if (Xutf8TextPropertyToTextList(d, &property, &list, &count) >= Success && list) {
    std::string joined;
    for (int i = 0; i < count; ++i) joined += list[i];
    out.legacyName = joined;
    XFreeStringList(list);
  }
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

bool hasXRes(Display* display) {
  thread_local std::unordered_map<Display*, bool> cache;
  auto it = cache.find(display);
  if (it != cache.end()) return it->second;
  int event = 0, error = 0;
  bool present = XResQueryExtension(display, &event, &error);
  cache.emplace(display, present);
  return present;
}

pid_t serverPid(Display* d, std::uint32_t w) {
  if (!hasXRes(d)) return 0;
  XErrorTrap trap(d, XErrorTrap::End::noWait);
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

std::int64_t layerOf(const WindowFacts& f, const Atoms& atoms, bool overrideRedirect, bool& normalType) {
  std::int64_t layer = 0;
  bool typed = false;
  for (std::uint32_t type : f.types) {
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
  // Kept above the others, an application window stays one: it is listed,
  // shot and driven like the rest, and its place at the front of the list
  // is what the checks see covering the others.
  if (layer == 0 && f.has(atoms[A::stateBelow])) layer = -1;
  if (overrideRedirect && layer == 0) layer = overlayLayer;
  return layer;
}

}  // namespace

std::optional<std::vector<xcb_window_t>> managerList(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  auto r = answer(xcb_get_property_reply, c, cookie);
  if (!r || r->type != XCB_ATOM_WINDOW || r->format != 32) return std::nullopt;
  auto* items = static_cast<xcb_window_t*>(xcb_get_property_value(r.get()));
  return std::vector<xcb_window_t>(items, items + xcb_get_property_value_length(r.get()) / 4);
}

bool WindowFacts::has(xcb_atom_t state) const {
  return state != XCB_ATOM_NONE && std::find(states.begin(), states.end(), state) != states.end();
}

Rect WindowFacts::inside() const { return Rect{double(rootX), double(rootY), double(width), double(height)}; }

Rect WindowFacts::framed() const {
  double left = border, right = border, top = border, bottom = border;
  if (frame.size() == 4) left += frame[0], right += frame[1], top += frame[2], bottom += frame[3];
  // Client-side decorations draw their shadow inside the window; the visible
  // window is what lies within it.
  if (shadow.size() == 4) left -= shadow[0], right -= shadow[1], top -= shadow[2], bottom -= shadow[3];
  return Rect{rootX - left, rootY - top, width + left + right, height + top + bottom};
}

bool isFactProperty(const Atoms& atoms, xcb_atom_t property) {
  // The properties fetchFacts asks for.
  for (xcb_atom_t read :
       {atoms[A::netWmWindowType], atoms[A::netWmState], atoms[A::netFrameExtents], atoms[A::gtkFrameExtents],
        atoms[A::netWmName], xcb_atom_t(XCB_ATOM_WM_NAME), atoms[A::netWmWindowOpacity], atoms[A::netWmPid],
        xcb_atom_t(XCB_ATOM_WM_CLASS), atoms[A::gtkApplicationId], atoms[A::wmState]})
    if (property == read && read != XCB_ATOM_NONE) return true;
  return false;
}

void fetchFacts(Display* d, xcb_connection_t* c, const Atoms& atoms, xcb_window_t root,
                const std::vector<FactRequest>& requests, std::mutex* xlib) {
  takeFacts(d, c, atoms, askFacts(c, atoms, root, requests), xlib);
}

AskedFacts askFacts(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root, std::vector<FactRequest> requests) {
  AskedFacts asked{std::move(requests), {}};
  asked.cookies.resize(asked.requests.size());
  for (std::size_t i = 0; i < asked.requests.size(); ++i) {
    const xcb_window_t w = asked.requests[i].window;
    auto& p = asked.cookies[i];
    if (asked.requests[i].parts & placement) {
      p.attributes = xcb_get_window_attributes(c, w);
      p.geometry = xcb_get_geometry(c, w);
      p.position = xcb_translate_coordinates(c, w, root, 0, 0);
    }
    if (asked.requests[i].parts & properties) {
      p.type = ask(c, w, atoms[A::netWmWindowType], XCB_ATOM_ATOM);
      p.state = ask(c, w, atoms[A::netWmState], XCB_ATOM_ATOM);
      p.frame = ask(c, w, atoms[A::netFrameExtents], XCB_ATOM_CARDINAL, 4);
      p.shadow = ask(c, w, atoms[A::gtkFrameExtents], XCB_ATOM_CARDINAL, 4);
      p.netName = ask(c, w, atoms[A::netWmName], atoms[A::utf8String], 16384);
      p.name = ask(c, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 16384);
      p.opacity = ask(c, w, atoms[A::netWmWindowOpacity], XCB_ATOM_CARDINAL, 1);
      p.pid = ask(c, w, atoms[A::netWmPid], XCB_ATOM_CARDINAL, 1);
      p.wmClass = ask(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024);
      p.gtkId = ask(c, w, atoms[A::gtkApplicationId], atoms[A::utf8String], 1024);
      p.wmState = ask(c, w, atoms[A::wmState], XCB_GET_PROPERTY_TYPE_ANY, 0);
    }
  }
  return asked;
}

void takeFacts(Display* d, xcb_connection_t* c, const Atoms& atoms, const AskedFacts& asked, std::mutex* xlib) {
  auto withXlib = [xlib](auto&& use) {
    if (!xlib) return use();
    std::scoped_lock hold(*xlib);
    return use();
  };
  const auto& requests = asked.requests;
  // Legacy titles may be converted through the server (atoms of other
  // encodings); a window gone meanwhile only drops its own answers.
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    WindowFacts& f = *requests[i].facts;
    const auto& p = asked.cookies[i];
    if (requests[i].parts & placement) {
      auto attributes = answer(xcb_get_window_attributes_reply, c, p.attributes);
      auto geometry = answer(xcb_get_geometry_reply, c, p.geometry);
      auto position = answer(xcb_translate_coordinates_reply, c, p.position);
      f.exists = attributes && geometry && position;
      if (f.exists) {
        f.mapState = attributes->map_state;
        f.inputOnly = attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
        f.overrideRedirect = attributes->override_redirect;
        f.visual = attributes->visual;
        f.depth = geometry->depth;
        f.x = geometry->x, f.y = geometry->y;
        f.width = geometry->width, f.height = geometry->height, f.border = geometry->border_width;
        f.rootX = position->dst_x, f.rootY = position->dst_y;
      }
    }
    if (requests[i].parts & properties) {
      f.types = cardinals(c, p.type, XCB_ATOM_ATOM);
      f.states = cardinals(c, p.state, XCB_ATOM_ATOM);
      f.frame = cardinals(c, p.frame, XCB_ATOM_CARDINAL);
      f.shadow = cardinals(c, p.shadow, XCB_ATOM_CARDINAL);
      f.netName = utf8(c, p.netName, atoms[A::utf8String]);
      legacyName(d, c, p.name, f, xlib);
      f.opacity = cardinals(c, p.opacity, XCB_ATOM_CARDINAL);
      f.pid = cardinals(c, p.pid, XCB_ATOM_CARDINAL);
      std::tie(f.instanceName, f.className) = classHint(c, p.wmClass);
      f.gtkApplicationId = utf8(c, p.gtkId, atoms[A::utf8String]).value_or("");
      auto marked = answer(xcb_get_property_reply, c, p.wmState);
      f.hasWmState = marked && marked->type != XCB_ATOM_NONE;
    }
  }
  // The few clients that do not say their process: the server knows it, for
  // the window's whole life.
  for (const auto& r : requests) {
    WindowFacts& f = *r.facts;
    if (f.exists && f.netPid() == 0 && !f.serverPidRead) {
      f.serverPid = withXlib([&] { return serverPid(d, r.window); });
      f.serverPidRead = true;
    }
  }
}

const WindowFacts* WindowPicture::find(xcb_window_t w) const {
  auto it = facts.find(w);
  return it != facts.end() && it->second.exists ? &it->second : nullptr;
}

std::optional<xcb_window_t> WindowPicture::clientIn(xcb_window_t topLevel) const {
  // The topmost client inside it, should a frame hold more than one.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    auto at = frameOf.find(*it);
    if (at != frameOf.end() && at->second == topLevel) return *it;
  }
  const WindowFacts* f = find(topLevel);
  if (f && f->overrideRedirect) return topLevel;
  return std::nullopt;
}

X11WindowScan WindowPicture::scan(bool viewableOnly) const {
  X11WindowScan result;
  result.connected = connected;
  if (!connected) return result;
  result.activeWindow = active;
  std::unordered_map<xcb_window_t, std::size_t> position;
  for (std::size_t i = 0; i < topLevels.size(); ++i) position.emplace(topLevels[i], i);

  struct Candidate {
    xcb_window_t window;
    bool overrideRedirect;
    std::size_t order;  // bottom to top
  };
  // The server's stacking of the top-level windows orders everything; a
  // client whose frame is not among them (it was just reparented) keeps its
  // place after the client below it in the manager's list.
  std::vector<Candidate> candidates;
  std::unordered_set<xcb_window_t> taken;
  std::size_t below = 0;
  for (xcb_window_t client : clients) {
    auto frame = frameOf.find(client);
    if (frame == frameOf.end() || frame->second == XCB_WINDOW_NONE) continue;
    auto it = position.find(frame->second);
    std::size_t order = it != position.end() ? it->second : below;
    below = order;
    taken.insert(frame->second);
    taken.insert(client);
    candidates.push_back({client, false, order});
  }
  // Override-redirect windows are nobody's client: found among the root's
  // children.
  for (std::size_t i = 0; i < topLevels.size(); ++i) {
    const WindowFacts* f = find(topLevels[i]);
    if (!taken.count(topLevels[i]) && f && f->overrideRedirect && f->viewable())
      candidates.push_back({topLevels[i], true, i});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.order > b.order; });

  for (const auto& cand : candidates) {
    const WindowFacts* f = find(cand.window);
    if (!f) continue;
    X11Window out;
    out.viewable = f->viewable();
    if (viewableOnly && !out.viewable) continue;
    if (f->inputOnly) continue;
    out.id = cand.window;
    out.overrideRedirect = cand.overrideRedirect;
    out.layer = layerOf(*f, atoms, cand.overrideRedirect, out.normalType);
    if (out.layer == notListed) continue;
    // Minimized by a manager that leaves the window mapped: not on screen.
    if (viewableOnly && f->has(atoms[A::stateHidden])) continue;
    out.bounds = f->framed();
    // Mapped but parked outside every screen (the manager's check window,
    // toolkits' hidden helpers): not on screen.
    if (viewableOnly && out.bounds.intersected(screen).isEmpty()) continue;
    out.title = f->netName ? f->netName : f->legacyName;
    if (!f->opacity.empty()) out.alpha = static_cast<double>(f->opacity[0]) / 4294967295.0;
    out.pid = f->netPid() > 0 ? f->netPid() : f->serverPid;
    if (!viewableOnly) {
      out.instanceName = f->instanceName;
      out.className = f->className;
      out.gtkApplicationId = f->gtkApplicationId;
    }
    result.windows.push_back(std::move(out));
  }
  return result;
}

std::vector<WindowPicture::Layer> WindowPicture::layersIn(const Rect& area) const {
  std::vector<Layer> out;
  for (xcb_window_t w : topLevels) {
    const WindowFacts* f = find(w);
    if (!f || !f->viewable() || f->inputOnly) continue;
    Layer layer;
    layer.window = w;
    layer.border = f->border;
    layer.outer = Rect{double(f->x), double(f->y), double(f->width + 2 * f->border), double(f->height + 2 * f->border)};
    if (layer.outer.intersected(area).isEmpty()) continue;
    layer.depth = f->depth;
    layer.visual = f->visual;
    layer.overrideRedirect = f->overrideRedirect;
    layer.client = clientIn(w).value_or(w);
    const WindowFacts* shown = find(layer.client);
    if (!shown) shown = f;
    layer.pid = shown->netPid() > 0 ? shown->netPid() : shown->serverPid;
    out.push_back(layer);
  }
  return out;
}

std::vector<xcb_window_t> clientsWithoutManager(xcb_connection_t* c, const std::vector<xcb_window_t>& topLevels,
                                                const Atoms& atoms) {
  auto marked = [&](const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> cookies;
    for (xcb_window_t w : windows) cookies.push_back(ask(c, w, atoms[A::wmState], XCB_GET_PROPERTY_TYPE_ANY, 0));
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
  for (std::size_t i = 0; i < topLevels.size(); ++i) {
    if (topMarked[i]) continue;
    if (auto r = answer(xcb_query_tree_reply, c, trees[tree])) {
      auto* list = xcb_query_tree_children(r.get());
      for (int k = 0; k < xcb_query_tree_children_length(r.get()); ++k) {
        children.push_back(list[k]);
        childOf.push_back(i);
      }
    }
    ++tree;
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

std::vector<xcb_window_t> topLevelsOf(xcb_connection_t* c, xcb_window_t root, const std::vector<xcb_window_t>& windows,
                                      const std::vector<xcb_window_t>& topLevels) {
  std::unordered_set<xcb_window_t> isTop(topLevels.begin(), topLevels.end());
  std::vector<xcb_window_t> topOf(windows.size(), XCB_WINDOW_NONE), at = windows;
  // Managers nest a client a few levels deep at most; a deeper chain is not
  // a managed window.
  for (int depth = 0; depth < 8; ++depth) {
    std::vector<std::pair<std::size_t, xcb_query_tree_cookie_t>> asked;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (topOf[i] != XCB_WINDOW_NONE || at[i] == XCB_WINDOW_NONE) continue;
      if (isTop.count(at[i])) {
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
  return topOf;
}

WindowPicture fullPicture(Display* d) {
  WindowPicture p;
  if (!d) return p;
  xcb_connection_t* c = XGetXCBConnection(d);
  if (!c || xcb_connection_has_error(c)) return p;
  p.atoms = atomsOf(d);
  const int screenNumber = DefaultScreen(d);
  p.root = static_cast<xcb_window_t>(RootWindow(d, screenNumber));
  p.screen = Rect{0, 0, static_cast<double>(DisplayWidth(d, screenNumber)),
                  static_cast<double>(DisplayHeight(d, screenNumber))};
  p.connected = true;

  auto treeCookie = xcb_query_tree(c, p.root);
  auto stackingCookie = ask(c, p.root, p.atoms[A::netClientListStacking], XCB_ATOM_WINDOW, 65536);
  auto listCookie = ask(c, p.root, p.atoms[A::netClientList], XCB_ATOM_WINDOW, 65536);
  auto activeCookie = ask(c, p.root, p.atoms[A::netActiveWindow], XCB_ATOM_WINDOW, 1);
  if (auto r = answer(xcb_query_tree_reply, c, treeCookie)) {
    auto* list = xcb_query_tree_children(r.get());
    p.topLevels.assign(list, list + xcb_query_tree_children_length(r.get()));
  }
  auto stacking = managerList(c, stackingCookie);
  auto listed = managerList(c, listCookie);
  if (auto active = cardinals(c, activeCookie, XCB_ATOM_WINDOW); !active.empty()) p.active = active[0];
  p.stacking = stacking.value_or(std::vector<xcb_window_t>{});
  p.clients = !p.stacking.empty() ? p.stacking : listed.value_or(std::vector<xcb_window_t>{});
  if (!stacking && !listed) p.clients = clientsWithoutManager(c, p.topLevels, p.atoms);

  auto tops = topLevelsOf(c, p.root, p.clients, p.topLevels);
  for (std::size_t i = 0; i < p.clients.size(); ++i) p.frameOf[p.clients[i]] = tops[i];

  std::vector<FactRequest> requests;
  for (xcb_window_t w : p.topLevels) p.facts[w];
  for (xcb_window_t w : p.clients) p.facts[w];
  requests.reserve(p.facts.size());
  for (auto& [w, f] : p.facts) requests.push_back({w, &f, placement | properties});
  fetchFacts(d, c, p.atoms, p.root, requests);
  return p;
}

}  // namespace vellora::x11
