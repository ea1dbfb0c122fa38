#include "platform/x11/X11WindowServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {
namespace {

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
  std::array<Atom, atomCount> atom{};
  Atom operator[](AtomIndex i) const { return atom[i]; }
};

// Atoms are the server's, fixed for its life; each connection asks once.
const Atoms& atomsOf(Display* display) {
  thread_local std::unordered_map<Display*, Atoms> cache;
  auto it = cache.find(display);
  if (it != cache.end()) return it->second;
  Atoms atoms;
  XInternAtoms(display, const_cast<char**>(atomNames), atomCount, False, atoms.atom.data());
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

// One property as 32-bit items (format 32 arrives as longs in Xlib) or as
// bytes; empty when absent, of another type, or the window went away.
std::vector<unsigned long> longs(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actualType, &format, &count, &after, &data) != Success)
    return out;
  if (data && actualType == type && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> text(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 65536, False, type, &actualType, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data && actualType == type && format == 8) out = std::string(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return out;
}

// WM_NAME in whatever encoding the client chose, converted to UTF-8.
std::optional<std::string> legacyName(Display* d, Window w) {
  XTextProperty property{};
  if (!XGetWMName(d, w, &property) || !property.value) return std::nullopt;
  std::optional<std::string> out;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(d, &property, &list, &count) >= Success && list) {
    std::string joined;
    for (int i = 0; i < count; ++i) joined += list[i];
    out = joined;
    XFreeStringList(list);
  }
  XFree(property.value);
  return out;
}

pid_t serverPid(Display* d, Window w) {
  if (!hasXRes(d)) return 0;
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

std::int64_t layerOf(Display* d, Window w, const Atoms& atoms, bool overrideRedirect, bool hasType, bool hasState,
                     bool& normalType) {
  std::int64_t layer = 0;
  bool typed = false;
  for (unsigned long type : hasType ? longs(d, w, atoms[netWmWindowType], XA_ATOM) : std::vector<unsigned long>{}) {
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
    for (unsigned long state : hasState ? longs(d, w, atoms[netWmState], XA_ATOM) : std::vector<unsigned long>{}) {
      if (state == atoms[stateAbove]) layer = 3;
      if (state == atoms[stateBelow] && layer == 0) layer = -1;
    }
  }
  if (overrideRedirect && layer == 0) layer = overlayLayer;
  return layer;
}

// The top-level ancestor of a client (its frame, or itself). `topLevels`
// are the root's children: finding the parent among them ends the walk
// without asking about the frame.
Window topLevelOf(Display* d, Window w, Window root, const std::unordered_map<Window, std::size_t>& topLevels) {
  if (topLevels.count(w)) return w;
  for (int depth = 0; depth < 8; ++depth) {
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root || parent == None) return w;
    if (topLevels.count(parent)) return parent;
    w = parent;
  }
  return None;
}

bool hasWmState(Display* d, Window w, const Atoms& atoms) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool present = XGetWindowProperty(d, w, atoms[wmState], 0, 0, False, AnyPropertyType, &actualType, &format, &count,
                                    &after, &data) == Success &&
                 actualType != None;
  if (data) XFree(data);
  return present;
}

// Without the manager's list (none runs, or it is restarting) the clients
// are the top-level windows, or their direct children, that carry WM_STATE.
std::vector<Window> clientsWithoutManager(Display* d, const std::vector<Window>& topLevels, const Atoms& atoms) {
  std::vector<Window> clients;
  for (Window top : topLevels) {
    if (hasWmState(d, top, atoms)) {
      clients.push_back(top);
      continue;
    }
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, top, &rootReturn, &parent, &children, &count)) continue;
    for (unsigned int i = 0; i < count; ++i) {
      if (hasWmState(d, children[i], atoms)) {
        clients.push_back(children[i]);
        break;
      }
    }
    if (children) XFree(children);
  }
  return clients;
}

struct Candidate {
  Window window;
  bool overrideRedirect;
  std::size_t order;  // bottom to top
};

// Fills one window's description; false when it is gone or not to be listed.
bool describe(Display* d, Window root, const Rect& screen, const Atoms& atoms, const Candidate& c, bool viewableOnly,
              bool appFacts, X11Window& out) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, c.window, &attributes)) return false;
  out.viewable = attributes.map_state == IsViewable;
  if (viewableOnly && !out.viewable) return false;
  if (attributes.c_class == InputOnly) return false;
  out.id = static_cast<std::uint32_t>(c.window);
  out.overrideRedirect = c.overrideRedirect;
  // One request tells which properties exist, so absent ones cost nothing.
  std::unordered_set<Atom> present;
  {
    int count = 0;
    if (Atom* list = XListProperties(d, c.window, &count)) {
      present.insert(list, list + count);
      XFree(list);
    }
  }
  auto has = [&](AtomIndex i) { return present.count(atoms[i]) != 0; };
  out.layer = layerOf(d, c.window, atoms, c.overrideRedirect, has(netWmWindowType), has(netWmState), out.normalType);
  if (out.layer == notListed) return false;

  int x = 0, y = 0;
  Window child = None;
  if (!XTranslateCoordinates(d, c.window, root, 0, 0, &x, &y, &child)) return false;
  double border = attributes.border_width;
  double left = border, right = border, top = border, bottom = border;
  if (auto frame =
          has(netFrameExtents) ? longs(d, c.window, atoms[netFrameExtents], XA_CARDINAL) : std::vector<unsigned long>{};
      frame.size() == 4) {
    left += frame[0], right += frame[1], top += frame[2], bottom += frame[3];
  }
  // Client-side decorations draw their shadow inside the window; the visible
  // window is what lies within it.
  if (auto shadow =
          has(gtkFrameExtents) ? longs(d, c.window, atoms[gtkFrameExtents], XA_CARDINAL) : std::vector<unsigned long>{};
      shadow.size() == 4) {
    left -= shadow[0], right -= shadow[1], top -= shadow[2], bottom -= shadow[3];
  }
  out.bounds = Rect{x - left, y - top, attributes.width + left + right, attributes.height + top + bottom};
  // Mapped but parked outside every screen (the manager's check window,
  // toolkits' hidden helpers): not on screen.
  if (viewableOnly && out.bounds.intersected(screen).isEmpty()) return false;

  if (has(netWmName)) out.title = text(d, c.window, atoms[netWmName], atoms[utf8String]);
  if (!out.title && present.count(XA_WM_NAME)) out.title = legacyName(d, c.window);
  if (auto opacity = has(netWmWindowOpacity) ? longs(d, c.window, atoms[netWmWindowOpacity], XA_CARDINAL)
                                             : std::vector<unsigned long>{};
      !opacity.empty())
    out.alpha = static_cast<double>(opacity[0] & 0xffffffffUL) / 4294967295.0;

  if (auto pid = has(netWmPid) ? longs(d, c.window, atoms[netWmPid], XA_CARDINAL) : std::vector<unsigned long>{};
      !pid.empty() && pid[0] > 0 && pid[0] < 0x7fffffff)
    out.pid = static_cast<pid_t>(pid[0]);
  else
    out.pid = serverPid(d, c.window);

  if (appFacts) {
    XClassHint hint{};
    if (present.count(XA_WM_CLASS) && XGetClassHint(d, c.window, &hint)) {
      if (hint.res_name) out.instanceName = hint.res_name, XFree(hint.res_name);
      if (hint.res_class) out.className = hint.res_class, XFree(hint.res_class);
    }
    if (has(gtkApplicationId))
      out.gtkApplicationId = text(d, c.window, atoms[gtkApplicationId], atoms[utf8String]).value_or("");
  }
  return true;
}

}  // namespace

X11WindowServer::X11WindowServer(X11Context& context) : context_(context) {}

X11WindowScan X11WindowServer::scan(bool viewableOnly) {
  X11WindowScan result;
  Display* d = context_.threadDisplay();
  if (!d) return result;
  XErrorTrap trap(d);
  const Atoms& atoms = atomsOf(d);
  Window root = DefaultRootWindow(d);
  const int screenNumber = DefaultScreen(d);
  const Rect screen{0, 0, static_cast<double>(DisplayWidth(d, screenNumber)),
                    static_cast<double>(DisplayHeight(d, screenNumber))};
  result.connected = true;

  std::vector<Window> topLevels;
  {
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children)
      topLevels.assign(children, children + count);
    if (children) XFree(children);
  }
  std::unordered_map<Window, std::size_t> position;
  for (std::size_t i = 0; i < topLevels.size(); ++i) position.emplace(topLevels[i], i);

  std::vector<Window> clients;
  for (unsigned long w : longs(d, root, atoms[netClientListStacking], XA_WINDOW)) clients.push_back(w);
  if (clients.empty())
    for (unsigned long w : longs(d, root, atoms[netClientList], XA_WINDOW)) clients.push_back(w);
  if (clients.empty()) clients = clientsWithoutManager(d, topLevels, atoms);

  // The server's stacking of the top-level windows orders everything; a
  // client whose frame cannot be found keeps its place after the client
  // below it in the manager's list.
  std::vector<Candidate> candidates;
  std::unordered_set<Window> framesAndClients;
  std::size_t below = 0;
  for (Window client : clients) {
    Window top = topLevelOf(d, client, root, position);
    if (top == None) continue;  // gone
    auto it = position.find(top);
    std::size_t order = it != position.end() ? it->second : below;
    below = order;
    framesAndClients.insert(top);
    framesAndClients.insert(client);
    candidates.push_back({client, false, order});
  }
  for (std::size_t i = 0; i < topLevels.size(); ++i) {
    Window top = topLevels[i];
    if (framesAndClients.count(top)) continue;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, top, &attributes)) continue;
    if (!attributes.override_redirect || attributes.map_state != IsViewable) continue;
    candidates.push_back({top, true, i});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.order > b.order; });

  for (const auto& c : candidates) {
    X11Window w;
    if (describe(d, root, screen, atoms, c, viewableOnly, !viewableOnly, w)) result.windows.push_back(std::move(w));
  }
  if (auto active = longs(d, root, atoms[netActiveWindow], XA_WINDOW); !active.empty())
    result.activeWindow = static_cast<std::uint32_t>(active[0]);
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
