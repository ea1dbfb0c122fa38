#include "platform/x11/AtSpiXClients.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <string>

#include "platform/x11/X11Context.h"
#include "platform/x11/XcbReplies.h"

namespace vellora::x11 {

namespace {

std::vector<long> cardinals(Display* d, ::Window w, Atom property, Atom kind) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, property, 0, 65536, False, kind, &type, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    XFree(data);
  }
  return out;
}

std::vector<long> longsOf(const xcbr::Reply<xcb_get_property_reply_t>& r) {
  std::vector<long> out;
  if (!r || r->format != 32) return out;
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  int n = xcb_get_property_value_length(r.get()) / 4;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<long>(v[i]));
  return out;
}

std::string textOf(const xcbr::Reply<xcb_get_property_reply_t>& r) {
  if (!r || r->format != 8) return {};
  return {static_cast<const char*>(xcb_get_property_value(r.get())),
          static_cast<std::size_t>(xcb_get_property_value_length(r.get()))};
}

// As the window list describes windows: the client inside its border, the
// manager's decorations around it, less a shadow the client draws itself.
// Every question about every window is sent before the first answer is
// read: one round trip for them all.
std::vector<std::optional<XClient>> describe(Display* d, const std::vector<::Window>& windows) {
  xcb_connection_t* c = XGetXCBConnection(d);
  std::vector<std::optional<XClient>> out(windows.size());
  if (!c || xcb_connection_has_error(c)) return out;
  auto atom = [d](const char* name) { return static_cast<xcb_atom_t>(XInternAtom(d, name, False)); };
  const xcb_atom_t frameExtents = atom("_NET_FRAME_EXTENTS"), shadowExtents = atom("_GTK_FRAME_EXTENTS"),
                   pidAtom = atom("_NET_WM_PID"), netName = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING"),
                   state = atom("_NET_WM_STATE"), hidden = atom("_NET_WM_STATE_HIDDEN");
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(d));
  struct Asked {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
    xcb_get_property_cookie_t frame, shadow, pid, name, legacyName, states;
  };
  std::vector<Asked> asked;
  asked.reserve(windows.size());
  for (::Window window : windows) {
    auto w = static_cast<xcb_window_t>(window);
    asked.push_back(
        {xcb_get_window_attributes(c, w), xcb_get_geometry(c, w), xcb_translate_coordinates(c, w, root, 0, 0),
         xcb_get_property(c, 0, w, frameExtents, XCB_ATOM_CARDINAL, 0, 4),
         xcb_get_property(c, 0, w, shadowExtents, XCB_ATOM_CARDINAL, 0, 4),
         xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), xcb_get_property(c, 0, w, netName, utf8, 0, 1024),
         xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 1024),
         xcb_get_property(c, 0, w, state, XCB_ATOM_ATOM, 0, 64)});
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Asked& q = asked[i];
    auto attributes = xcbr::answer(xcb_get_window_attributes_reply, c, q.attributes);
    auto geometry = xcbr::answer(xcb_get_geometry_reply, c, q.geometry);
    auto position = xcbr::answer(xcb_translate_coordinates_reply, c, q.position);
    auto frame = longsOf(xcbr::answer(xcb_get_property_reply, c, q.frame));
    auto shadow = longsOf(xcbr::answer(xcb_get_property_reply, c, q.shadow));
    auto pid = longsOf(xcbr::answer(xcb_get_property_reply, c, q.pid));
    std::string name = textOf(xcbr::answer(xcb_get_property_reply, c, q.name));
    std::string legacy = textOf(xcbr::answer(xcb_get_property_reply, c, q.legacyName));
    auto states = longsOf(xcbr::answer(xcb_get_property_reply, c, q.states));
    if (!attributes || !geometry || !position) continue;
    XClient x;
    x.id = static_cast<std::uint32_t>(windows[i]);
    x.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    x.client = {double(position->dst_x), double(position->dst_y), double(geometry->width), double(geometry->height)};
    double border = geometry->border_width;
    double left = border, right = border, top = border, bottom = border;
    if (frame.size() == 4)
      left += double(frame[0]), right += double(frame[1]), top += double(frame[2]), bottom += double(frame[3]);
    if (shadow.size() == 4) {
      left -= double(shadow[0]), right -= double(shadow[1]), top -= double(shadow[2]), bottom -= double(shadow[3]);
      x.shadow = shadow;
    }
    x.frame = {x.client.x - left, x.client.y - top, x.client.width + left + right, x.client.height + top + bottom};
    if (pid.size() == 1) x.pid = static_cast<int>(pid[0]);
    x.title = name.empty() ? legacy : name;
    for (long s : states) x.minimized = x.minimized || s == static_cast<long>(hidden);
    out[i] = std::move(x);
  }
  return out;
}

// Whether a window takes the pointer at a point (root coordinates): its input
// shape holds the point. A window with an empty input shape, like the glow
// or a pill that lets a click through, is passed by the pointer.
bool takesPointerAt(Display* d, ::Window w, double left, double top, double x, double y) {
  int event = 0, error = 0;
  if (!XShapeQueryExtension(d, &event, &error)) return true;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  bool inside = false;
  for (int i = 0; i < count && !inside; ++i) {
    double l = left + rects[i].x, t = top + rects[i].y;
    inside = x >= l && x < l + rects[i].width && y >= t && y < t + rects[i].height;
  }
  if (rects) XFree(rects);
  return inside;
}

// The first window, breadth first from `top` down its descendants, that
// names its process; one pipelined round trip per level of the tree.
std::optional<PointOwner> pidBelow(xcb_connection_t* c, xcb_window_t top, xcb_atom_t pidAtom) {
  std::vector<xcb_window_t> level{top};
  std::size_t looked = 0;
  while (!level.empty() && looked < 64) {
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_query_tree_cookie_t>> asked;
    for (xcb_window_t w : level)
      asked.emplace_back(xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), xcb_query_tree(c, w));
    std::optional<PointOwner> found;
    std::vector<xcb_window_t> next;
    std::size_t index = 0;
    for (auto [property, tree] : asked) {
      xcb_window_t w = level[index++];
      auto p = xcbr::answer(xcb_get_property_reply, c, property);
      auto t = xcbr::answer(xcb_query_tree_reply, c, tree);
      if (found || looked++ >= 64) continue;
      if (p && p->format == 32 && xcb_get_property_value_length(p.get()) == 4) {
        found = PointOwner{static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()))), w};
        continue;
      }
      if (t) {
        const xcb_window_t* kids = xcb_query_tree_children(t.get());
        next.insert(next.end(), kids, kids + xcb_query_tree_children_length(t.get()));
      }
    }
    if (found) return found;
    level = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

// The top-level windows are asked about all at once: while a compositor
// redraws, every round trip to the server is dear.
std::optional<PointOwner> ownerAt(Display* d, double x, double y) {
  xcb_connection_t* c = XGetXCBConnection(d);
  if (!c || xcb_connection_has_error(c)) return std::nullopt;
  // Every request below is answered before it returns.
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  auto tree = xcbr::answer(xcb_query_tree_reply, c, xcb_query_tree(c, static_cast<xcb_window_t>(DefaultRootWindow(d))));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> asked;
  asked.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    asked.emplace_back(xcb_get_window_attributes(c, children[i]), xcb_get_geometry(c, children[i]));
  struct Holder {
    xcb_window_t window;
    double left, top;  // inside the border
  };
  std::vector<Holder> holders;  // bottom to top
  for (int i = 0; i < count; ++i) {
    auto a = xcbr::answer(xcb_get_window_attributes_reply, c, asked[static_cast<std::size_t>(i)].first);
    auto g = xcbr::answer(xcb_get_geometry_reply, c, asked[static_cast<std::size_t>(i)].second);
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (!(x >= g->x && x < g->x + g->width && y >= g->y && y < g->y + g->height)) continue;
    holders.push_back({children[i], double(g->x) + g->border_width, double(g->y) + g->border_width});
  }
  const auto pidAtom = static_cast<xcb_atom_t>(XInternAtom(d, "_NET_WM_PID", False));
  std::optional<PointOwner> found;
  for (auto it = holders.rbegin(); it != holders.rend(); ++it) {
    if (!takesPointerAt(d, it->window, it->left, it->top, x, y)) continue;
    // The window itself (a popup) or the client inside a frame. A frame
    // that hides its client's pid still covers the point: nothing beneath
    // it is what the person sees there.
    found = pidBelow(c, it->window, pidAtom);
    break;
  }
  return found;
}

void activate(Display* d, std::uint32_t w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // from a pager-like tool: the window manager obeys at once
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XRaiseWindow(d, w);
  XFlush(d);
}

std::vector<XClient> clientsTopFirst(Display* d) {
  // Every request is answered (or its error read) before it returns.
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  auto ids = cardinals(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
  std::vector<::Window> topFirst(ids.rbegin(), ids.rend());
  std::vector<XClient> out;
  for (auto& c : describe(d, topFirst))
    if (c) out.push_back(std::move(*c));
  return out;
}

std::optional<XClient> clientById(Display* d, std::uint32_t window) {
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  return std::move(describe(d, {static_cast<::Window>(window)})[0]);
}

std::optional<Rect> rootBounds(Display* d) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, DefaultRootWindow(d), &a)) return std::nullopt;
  return Rect{0, 0, double(a.width), double(a.height)};
}

std::optional<std::uint32_t> activeWindow(Display* d) {
  XErrorTrap trap(d);
  auto ids = cardinals(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
  trap.sync();
  if (ids.empty() || ids[0] == 0) return std::nullopt;
  return static_cast<std::uint32_t>(ids[0]);
}

namespace xelement {

Element application(pid_t pid) { return {service, "/app/" + std::to_string(pid)}; }
Element window(std::uint32_t id) { return {service, "/window/" + std::to_string(id)}; }
bool is(const Element& element) { return element.service == service; }

namespace {
std::optional<unsigned long> number(const Element& element, std::string_view prefix) {
  if (!is(element) || !element.path.starts_with(prefix)) return std::nullopt;
  std::string digits = element.path.substr(prefix.size());
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoul(digits);
}
}  // namespace

std::optional<pid_t> applicationPid(const Element& element) {
  auto n = number(element, "/app/");
  if (!n || *n == 0 || *n > 0x7fffffffUL) return std::nullopt;
  return static_cast<pid_t>(*n);
}

std::optional<std::uint32_t> windowId(const Element& element) {
  auto n = number(element, "/window/");
  if (!n || *n == 0 || *n > 0xffffffffUL) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace xelement

std::optional<pid_t> xPid(Display* d, const Element& element) {
  if (auto pid = xelement::applicationPid(element)) return pid;
  auto id = xelement::windowId(element);
  if (!id || !d) return std::nullopt;
  auto c = clientById(d, *id);
  if (!c || c->pid <= 0) return std::nullopt;
  return static_cast<pid_t>(c->pid);
}

AxRead xAttribute(Display* d, const Element& element, const std::string& attribute) {
  if (!d) return {axstatus::cannotComplete, {}};
  if (auto pid = xelement::applicationPid(element)) {
    if (attribute == axattr::role) return {axstatus::success, std::string("AXApplication")};
    std::vector<XClient> own;
    for (auto& c : clientsTopFirst(d))
      if (c.pid == *pid) own.push_back(std::move(c));
    if (attribute == axattr::windows || attribute == axattr::children) {
      std::vector<Element> windows;
      for (const auto& c : own) windows.push_back(xelement::window(c.id));
      return {axstatus::success, windows};
    }
    auto active = activeWindow(d);
    bool front = false;
    for (const auto& c : own) front = front || (active && c.id == *active);
    if (attribute == axattr::frontmost) return {axstatus::success, front};
    if (attribute == axattr::focusedWindow) {
      for (const auto& c : own)
        if ((front && c.id == *active) || (!front && c.viewable && !c.minimized))
          return {axstatus::success, xelement::window(c.id)};
      return {axstatus::noValue, {}};
    }
    return {axstatus::attributeUnsupported, {}};
  }
  auto id = xelement::windowId(element);
  if (!id) return {axstatus::invalidElement, {}};
  auto c = clientById(d, *id);
  if (!c) return {axstatus::invalidElement, {}};
  if (attribute == axattr::role) return {axstatus::success, std::string("AXWindow")};
  if (attribute == axattr::title) return {axstatus::success, c->title};
  if (attribute == axattr::position) return {axstatus::success, c->frame.origin()};
  if (attribute == axattr::size) return {axstatus::success, Size{c->frame.width, c->frame.height}};
  // A managed window that is not mapped is iconic.
  if (attribute == axattr::minimized) return {axstatus::success, c->minimized || !c->viewable};
  if (attribute == axattr::window) return {axstatus::success, element};
  if (attribute == axattr::parent)
    return c->pid > 0 ? AxRead{axstatus::success, xelement::application(c->pid)} : AxRead{axstatus::noValue, {}};
  if (attribute == axattr::children) return {axstatus::success, std::vector<Element>{}};
  return {axstatus::attributeUnsupported, {}};
}

}  // namespace vellora::x11
