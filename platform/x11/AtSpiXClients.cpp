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

std::optional<long> cardinal(Display* d, ::Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  std::optional<long> v;
  if (format == 32 && count == 1) v = *reinterpret_cast<long*>(data);
  XFree(data);
  return v;
}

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

std::string text(Display* d, ::Window w, Atom property, Atom kind) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, kind, &type, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

// As the window list describes a window: the client inside its border, the
// manager's decorations around it, less a shadow the client draws itself.
std::optional<XClient> describe(Display* d, ::Window w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  XClient c;
  c.id = static_cast<std::uint32_t>(w);
  c.viewable = attributes.map_state == IsViewable;
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  c.client = {double(x), double(y), double(attributes.width), double(attributes.height)};
  double border = attributes.border_width;
  double left = border, right = border, top = border, bottom = border;
  auto extents = cardinals(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL);
  if (extents.size() == 4)
    left += double(extents[0]), right += double(extents[1]), top += double(extents[2]), bottom += double(extents[3]);
  auto shadow = cardinals(d, w, XInternAtom(d, "_GTK_FRAME_EXTENTS", False), XA_CARDINAL);
  if (shadow.size() == 4) {
    left -= double(shadow[0]), right -= double(shadow[1]), top -= double(shadow[2]), bottom -= double(shadow[3]);
    c.shadow = shadow;
  }
  c.frame = {x - left, y - top, attributes.width + left + right, attributes.height + top + bottom};
  if (auto p = cardinal(d, w, XInternAtom(d, "_NET_WM_PID", False))) c.pid = static_cast<pid_t>(*p);
  c.title = text(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False));
  if (c.title.empty()) c.title = text(d, w, XA_WM_NAME, XA_STRING);
  auto states = cardinals(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM);
  const long hidden = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_HIDDEN", False));
  for (long s : states) c.minimized = c.minimized || s == hidden;
  return c;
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
  std::vector<XClient> out;
  XErrorTrap trap(d);
  auto ids = cardinals(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it)
    if (auto c = describe(d, static_cast<::Window>(*it))) out.push_back(std::move(*c));
  trap.sync();
  return out;
}

std::optional<XClient> clientById(Display* d, std::uint32_t window) {
  XErrorTrap trap(d);
  auto c = describe(d, window);
  if (trap.sync() != 0) return std::nullopt;
  return c;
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
