#include "platform/x11/AtSpiXClients.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <cmath>
#include <string>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11WindowFacts.h"
#include "platform/x11/X11WindowModel.h"
#include "platform/x11/XcbReplies.h"

namespace vellora::x11 {

namespace {

// As the window list describes windows: the client inside its border, the
// manager's decorations around it, less a shadow the client draws itself.
XClient describe(const WindowPicture& picture, xcb_window_t w, const WindowFacts& f) {
  XClient x;
  x.id = static_cast<std::uint32_t>(w);
  x.viewable = f.viewable();
  x.client = f.inside();
  x.frame = f.framed();
  if (f.shadow.size() == 4) x.shadow = std::vector<long>(f.shadow.begin(), f.shadow.end());
  x.pid = f.netPid();
  x.title = f.netName.value_or("");
  if (x.title.empty()) x.title = f.plainName.value_or("");
  x.minimized = f.has(picture.atoms[AtomId::stateHidden]);
  return x;
}

X11WindowModel& modelOf(Display* d) { return X11WindowModel::of(DisplayString(d)); }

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

}  // namespace

// Which client a top-level window shows is the window model's answer, the
// same the window list gives; only the input shapes are asked here, from the
// top down until one takes the pointer.
std::optional<PointOwner> ownerAt(Display* d, double x, double y) {
  struct Holder {
    xcb_window_t window;
    double left, top;  // inside the border
    std::optional<PointOwner> owner;
  };
  std::vector<Holder> holders;  // top to bottom
  // With the pointer on that very pixel (as it is for a click's check) the
  // server tells in one round trip, on its way while the model is read,
  // which top-level takes it there, where asking for the input shapes of
  // the windows above that one costs one each.
  xcb_connection_t* c = XGetXCBConnection(d);
  std::optional<xcb_query_pointer_cookie_t> pointer;
  if (x == std::floor(x) && y == std::floor(y)) pointer = xcb_query_pointer(c, DefaultRootWindow(d));
  modelOf(d).read(d, [&](const WindowPicture& picture) {
    for (auto it = picture.topLevels.rbegin(); it != picture.topLevels.rend(); ++it) {
      const WindowFacts* g = picture.find(*it);
      if (!g || !g->viewable()) continue;
      if (!(x >= g->x && x < g->x + g->width && y >= g->y && y < g->y + g->height)) continue;
      Holder h{*it, double(g->x) + g->border, double(g->y) + g->border, std::nullopt};
      // A frame that hides its client's pid still covers the point: nothing
      // beneath it is what the person sees there.
      if (auto client = picture.clientIn(*it))
        if (const WindowFacts* f = picture.find(*client); f && f->netPid() > 0)
          h.owner = PointOwner{f->netPid(), static_cast<std::uint32_t>(*client)};
      holders.push_back(std::move(h));
    }
  });
  if (pointer) {
    auto at = xcbr::answer(xcb_query_pointer_reply, c, *pointer);
    if (at && at->same_screen && at->root_x == static_cast<int>(x) && at->root_y == static_cast<int>(y))
      for (const auto& h : holders)
        if (h.window == at->child) return h.owner;
  }
  if (holders.empty()) return std::nullopt;
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  for (const auto& h : holders)
    if (takesPointerAt(d, h.window, h.left, h.top, x, y)) return h.owner;
  return std::nullopt;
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
  modelOf(d).read(d, [&](const WindowPicture& picture) {
    for (auto it = picture.stacking.rbegin(); it != picture.stacking.rend(); ++it)
      if (const WindowFacts* f = picture.find(*it)) out.push_back(describe(picture, *it, *f));
  });
  return out;
}

std::optional<XClient> clientById(Display* d, std::uint32_t window) {
  std::optional<XClient> out;
  modelOf(d).read(d, [&](const WindowPicture& picture) {
    if (const WindowFacts* f = picture.find(window)) out = describe(picture, window, *f);
  });
  return out;
}

std::optional<Rect> rootBounds(Display* d) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, DefaultRootWindow(d), &a)) return std::nullopt;
  return Rect{0, 0, double(a.width), double(a.height)};
}

std::optional<std::uint32_t> activeWindow(Display* d) {
  std::uint32_t active = 0;
  modelOf(d).read(d, [&](const WindowPicture& picture) { active = picture.active; });
  if (active == 0) return std::nullopt;
  return active;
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
