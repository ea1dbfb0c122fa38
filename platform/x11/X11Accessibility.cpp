#include "platform/x11/X11Accessibility.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiReader.h"
#include "platform/x11/AtSpiRoles.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/XcbReplies.h"

namespace vellora::x11 {

namespace {

// Each step of the permission check; a desktop whose bus hangs must not hold
// the caller for long.
constexpr double busTimeoutSeconds = 1.0;
constexpr int callTimeoutMilliseconds = 1000;
constexpr int defaultTimeoutMilliseconds = 2000;

constexpr const char* registryService = "org.a11y.atspi.Registry";
// Applications build their bulk cache (and start sending this one event)
// once some client listens for events; it is cheap, and sent rarely.
constexpr const char* listenedEvent = "window:activate";

bool statusFlag(GVariant* properties, const char* name) {
  gboolean value = FALSE;
  return g_variant_lookup(properties, name, "b", &value) && value;
}

// ---- the X side: which client window is where, and activating one ----

struct ClientWindow {
  ::Window id = 0;
  pid_t pid = 0;
  Rect frame;  // with the window manager's decorations
  bool viewable = false;
};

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

std::optional<ClientWindow> describe(Display* d, ::Window w) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  ClientWindow c;
  c.id = w;
  c.viewable = attributes.map_state == IsViewable;
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  auto extents = cardinals(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL);
  long left = 0, right = 0, top = 0, bottom = 0;
  if (extents.size() == 4) {
    left = extents[0];
    right = extents[1];
    top = extents[2];
    bottom = extents[3];
  }
  c.frame = {static_cast<double>(x - left), static_cast<double>(y - top),
             static_cast<double>(attributes.width + left + right),
             static_cast<double>(attributes.height + top + bottom)};
  if (auto p = cardinal(d, w, XInternAtom(d, "_NET_WM_PID", False))) c.pid = static_cast<pid_t>(*p);
  return c;
}

// Managed client windows, topmost first.
std::vector<ClientWindow> clientsTopFirst(Display* d) {
  std::vector<ClientWindow> out;
  XErrorTrap trap(d);
  auto ids = cardinals(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it)
    if (auto c = describe(d, static_cast<::Window>(*it))) out.push_back(*c);
  trap.sync();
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
std::optional<pid_t> pidBelow(xcb_connection_t* c, xcb_window_t top, xcb_atom_t pidAtom) {
  std::vector<xcb_window_t> level{top};
  std::size_t looked = 0;
  while (!level.empty() && looked < 64) {
    std::vector<std::pair<xcb_get_property_cookie_t, xcb_query_tree_cookie_t>> asked;
    for (xcb_window_t w : level)
      asked.emplace_back(xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1), xcb_query_tree(c, w));
    std::optional<pid_t> found;
    std::vector<xcb_window_t> next;
    for (auto [property, tree] : asked) {
      auto p = xcbr::answer(xcb_get_property_reply, c, property);
      auto t = xcbr::answer(xcb_query_tree_reply, c, tree);
      if (found || looked++ >= 64) continue;
      if (p && p->format == 32 && xcb_get_property_value_length(p.get()) == 4) {
        found = static_cast<pid_t>(*static_cast<const std::uint32_t*>(xcb_get_property_value(p.get())));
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

// The process that owns the topmost viewable window at a point, looking
// through window-manager frames and unmanaged popups (menus) alike, and past
// windows that let the pointer through there. The top-level windows are
// asked about all at once: while a compositor redraws, every round trip to
// the server is dear.
std::optional<pid_t> pidAtPoint(Display* d, double x, double y) {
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
  std::optional<pid_t> found;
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

void activate(Display* d, ::Window w) {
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

std::optional<Rect> rectOf(GDBusConnection* bus, const Element& e, int ms) {
  Reply r = callSync(
      bus, {e.service, e.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u), "((iiii))"}, ms);
  if (!r) return std::nullopt;
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(r.value.get(), "((iiii))", &x, &y, &w, &h);
  return Rect{double(x), double(y), double(w), double(h)};
}

}  // namespace

X11Accessibility::X11Accessibility(X11Context& context) : context_(context) {}

DBusConnectionRef X11Accessibility::bus() {
  auto bus = context_.accessibilityBus(busTimeoutSeconds);
  if (!bus) return bus;
  bool fresh = false;
  {
    std::scoped_lock hold(lock_);
    if (listening_.get() != bus.get()) {
      listening_.reset(G_DBUS_CONNECTION(g_object_ref(bus.get())));
      fresh = true;
    }
  }
  // Lives as long as the connection: the registry drops it when we go.
  if (fresh)
    callSync(bus.get(),
             {registryService, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
              g_variant_new("(s@ass)", listenedEvent, g_variant_new_strv(nullptr, 0), ""), nullptr},
             callTimeoutMilliseconds);
  return bus;
}

int X11Accessibility::timeoutMs(const std::string& service) {
  std::scoped_lock hold(lock_);
  auto it = timeouts_.find(service);
  return it == timeouts_.end() ? defaultTimeoutMilliseconds : it->second;
}

// The two questions of the permission check, sent together: whether the
// desktop's accessibility switch is on, and (once that bus is connected)
// whether its registry answers.
struct X11Accessibility::TrustQuestions {
  std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
  DBusConnectionRef session, accessibility;
  std::optional<Pipeline> status, registry;
};

namespace {

// How long questions asked ahead still answer a check.
constexpr auto preparedTrustAge = std::chrono::milliseconds(500);
thread_local std::unique_ptr<X11Accessibility::TrustQuestions> preparedTrust;

Call accessibilityStatus() {
  return {"org.a11y.Bus",
          "/org/a11y/bus",
          "org.freedesktop.DBus.Properties",
          "GetAll",
          g_variant_new("(s)", "org.a11y.Status"),
          "(a{sv})"};
}

Call registryPing() {
  return {registryService, "/org/a11y/atspi/registry", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr};
}

}  // namespace

std::unique_ptr<X11Accessibility::TrustQuestions> X11Accessibility::askTrust() {
  auto q = std::make_unique<TrustQuestions>();
  q->session = context_.sessionBus(busTimeoutSeconds);
  if (!q->session) return q;
  q->status.emplace(q->session.get(), callTimeoutMilliseconds);
  q->status->add(accessibilityStatus());
  if ((q->accessibility = context_.connectedAccessibilityBus())) {
    q->registry.emplace(q->accessibility.get(), callTimeoutMilliseconds);
    q->registry->add(registryPing());
  }
  return q;
}

void X11Accessibility::prepareTrustCheck() { preparedTrust = askTrust(); }

bool X11Accessibility::isProcessTrusted() {
  std::unique_ptr<TrustQuestions> q = std::move(preparedTrust);
  if (!q || std::chrono::steady_clock::now() - q->asked > preparedTrustAge) q = askTrust();
  if (!q->session) return false;
  q->status->wait();
  Reply answer = std::move(q->status->reply(0));
  // Asked again the way that may start the bus's launcher.
  if (!answer) answer = callSync(q->session.get(), accessibilityStatus(), callTimeoutMilliseconds, true);
  if (!answer) return false;
  GVariant* properties = g_variant_get_child_value(answer.value.get(), 0);
  bool enabled = statusFlag(properties, "IsEnabled") || statusFlag(properties, "ScreenReaderEnabled");
  g_variant_unref(properties);
  if (!enabled) return false;
  if (q->registry) {
    q->registry->wait();
    if (q->registry->reply(0)) return true;
  }

  auto bus = context_.accessibilityBus(busTimeoutSeconds);
  if (!bus) return false;
  // The registry is started on demand by the bus; letting this call start it
  // is what any accessibility client does first.
  return static_cast<bool>(callSync(bus.get(), registryPing(), callTimeoutMilliseconds, true));
}

std::optional<pid_t> X11Accessibility::pidOf(GDBusConnection* bus, const std::string& service) {
  {
    std::scoped_lock hold(lock_);
    auto it = pids_.find(service);
    if (it != pids_.end()) return it->second;
  }
  Reply r = callSync(bus,
                     {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", service.c_str()), "(u)"},
                     callTimeoutMilliseconds);
  if (!r) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(r.value.get(), "(u)", &pid);
  std::scoped_lock hold(lock_);
  // A unique bus name is never given to another connection, so its process
  // never changes.
  pids_[service] = static_cast<pid_t>(pid);
  return static_cast<pid_t>(pid);
}

Element X11Accessibility::application(pid_t pid) {
  auto connection = bus();
  if (!connection || pid <= 0) return {};
  Reply r = callSync(connection.get(), registryChildren(), defaultTimeoutMilliseconds);
  return applicationAmong(connection.get(), r, pid);
}

Call X11Accessibility::registryChildren() {
  return {registryService, atspi::rootPath, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))"};
}

Element X11Accessibility::applicationAmong(GDBusConnection* connection, const Reply& r, pid_t pid) {
  if (!r || pid <= 0) return {};
  std::vector<Element> apps;
  GVariant* array = g_variant_get_child_value(r.value.get(), 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* service = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &service, &path)) apps.push_back({service, path});
  g_variant_unref(array);

  // Ask for the processes we do not know yet all at once.
  std::vector<std::size_t> unknown;
  {
    std::scoped_lock hold(lock_);
    for (std::size_t i = 0; i < apps.size(); ++i)
      if (!pids_.count(apps[i].service)) unknown.push_back(i);
  }
  if (!unknown.empty()) {
    Pipeline calls(connection, callTimeoutMilliseconds);
    for (std::size_t i : unknown)
      calls.add({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                 g_variant_new("(s)", apps[i].service.c_str()), "(u)"});
    calls.wait();
    std::scoped_lock hold(lock_);
    for (std::size_t k = 0; k < unknown.size(); ++k) {
      Reply& reply = calls.reply(k);
      if (!reply) continue;
      guint32 p = 0;
      g_variant_get(reply.value.get(), "(u)", &p);
      pids_[apps[unknown[k]].service] = static_cast<pid_t>(p);
    }
  }
  std::scoped_lock hold(lock_);
  for (const auto& app : apps) {
    auto it = pids_.find(app.service);
    if (it != pids_.end() && it->second == pid) return app;
  }
  return {};
}

void X11Accessibility::setMessagingTimeout(const Element& application, double seconds) {
  if (!application) return;
  int ms = static_cast<int>(std::clamp(seconds * 1000.0, 1.0, 600000.0));
  std::scoped_lock hold(lock_);
  timeouts_[application.service] = ms;
}

std::unique_ptr<AxBatchReader> X11Accessibility::batchReader(const Element&) {
  auto connection = bus();
  struct Reader final : AxBatchReader {
    DBusConnectionRef bus;
    AtSpiReader reader;
    Reader(DBusConnectionRef b, AtSpiReader::TimeoutFor t) : bus(std::move(b)), reader(bus.get(), std::move(t), true) {}
    std::vector<std::vector<AxRead>> read(const std::vector<Element>& e, const std::vector<std::string>& a) override {
      if (!bus) return std::vector<std::vector<AxRead>>(e.size(), std::vector<AxRead>(a.size()));
      return reader.read(e, a);
    }
  };
  return std::make_unique<Reader>(std::move(connection), [this](const std::string& s) { return timeoutMs(s); });
}

AxRead X11Accessibility::copyAttribute(const Element& element, const std::string& attribute) {
  auto connection = bus();
  if (!connection || !element || element == systemWide()) return {axstatus::failure, {}};
  AtSpiReader reader(
      connection.get(), [this](const std::string& s) { return timeoutMs(s); }, false);
  AxRead r = reader.read({element}, {attribute})[0][0];
  if (attribute == axattr::focusedWindow && r.status == axstatus::noValue) return frontWindowOf(reader, element);
  return r;
}

AxRead X11Accessibility::frontWindowOf(AtSpiReader& reader, const Element& application) {
  // An application in the background has no active window, yet one of its
  // windows takes the keys as soon as it comes forward: its topmost shown
  // one.
  pid_t owner = 0;
  Display* d = context_.threadDisplay();
  auto connection = bus();
  if (!d || !connection || pid(application, owner) != axstatus::success) return {axstatus::noValue, {}};
  auto windows = reader.childrenOf({application});
  if (!windows[0]) return {axstatus::noValue, {}};
  int ms = timeoutMs(application.service);
  for (const auto& c : clientsTopFirst(d)) {
    if (c.pid != owner || !c.viewable) continue;
    for (const auto& w : *windows[0]) {
      const AtSpiReader::Item* item = reader.item(w);
      if (!item || atspi::has(item->states, atspi::state::iconified)) continue;
      if (auto r = rectOf(connection.get(), w, ms); r && *r == c.frame) return {axstatus::success, w};
    }
  }
  return {axstatus::noValue, {}};
}

bool X11Accessibility::activateTopWindowOf(pid_t pid, const std::optional<Element>& window) {
  Display* d = context_.threadDisplay();
  if (!d) return false;
  std::optional<Rect> wanted;
  if (window)
    if (auto connection = bus()) wanted = rectOf(connection.get(), *window, timeoutMs(window->service));
  auto clients = clientsTopFirst(d);
  const ClientWindow* chosen = nullptr;
  for (const auto& c : clients) {
    if (c.pid != pid) continue;
    if (wanted && c.frame != *wanted) continue;
    chosen = &c;
    break;
  }
  if (!chosen && wanted)
    for (const auto& c : clients)
      if (c.pid == pid) {
        chosen = &c;
        break;
      }
  if (!chosen) return false;
  XErrorTrap trap(d);
  activate(d, chosen->id);
  return trap.sync() == 0;
}

int X11Accessibility::setAttribute(const Element& element, const std::string& attribute, bool value) {
  if (attribute != axattr::frontmost) return axstatus::attributeUnsupported;
  if (!value) return axstatus::success;
  pid_t owner = 0;
  if (pid(element, owner) != axstatus::success) return axstatus::invalidElement;
  return activateTopWindowOf(owner, std::nullopt) ? axstatus::success : axstatus::cannotComplete;
}

int X11Accessibility::performAction(const Element& element, const std::string& action) {
  auto connection = bus();
  if (!connection || !element) return axstatus::invalidElement;
  int ms = timeoutMs(element.service);
  if (action == "AXRaise") {
    pid_t owner = 0;
    if (pid(element, owner) != axstatus::success) return axstatus::invalidElement;
    return activateTopWindowOf(owner, element) ? axstatus::success : axstatus::cannotComplete;
  }
  if (action != "AXPress") return axstatus::actionUnsupported;

  AtSpiReader reader(
      connection.get(), [ms](const std::string&) { return ms; }, false);
  const AtSpiReader::Item* item = reader.item(element);
  if (!item) return reader.isDead(element.service) ? axstatus::cannotComplete : axstatus::invalidElement;
  if (!(item->interfaces & AtSpiReader::action) || atspi::isTextInput(item->role)) return axstatus::actionUnsupported;

  Reply actions =
      callSync(connection.get(),
               {element.service, element.path, "org.a11y.atspi.Action", "GetActions", nullptr, "(a(sss))"}, ms);
  if (!actions) return actions.result == CallResult::timedOut ? axstatus::cannotComplete : axstatus::failure;
  int chosen = -1, index = 0;
  GVariantIter* iter = nullptr;
  g_variant_get(actions.value.get(), "(a(sss))", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "(&s&s&s)", &name, nullptr, nullptr)) {
    std::string n = name ? name : "";
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (chosen < 0 && (n == "click" || n == "press" || n == "activate")) chosen = index;
    ++index;
  }
  g_variant_iter_free(iter);
  if (index == 0) return axstatus::actionUnsupported;
  if (chosen < 0) chosen = 0;

  Reply done = callSync(
      connection.get(),
      {element.service, element.path, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", chosen), "(b)"}, ms);
  if (!done) return done.result == CallResult::timedOut ? axstatus::cannotComplete : axstatus::failure;
  gboolean ok = FALSE;
  g_variant_get(done.value.get(), "(b)", &ok);
  return ok ? axstatus::success : axstatus::failure;
}

AxRead X11Accessibility::elementAtPosition(const Element&, float x, float y) { return hit(x, y, true); }

AxRead X11Accessibility::elementForChecksAt(float x, float y) { return hit(x, y, false); }

AxRead X11Accessibility::hit(float x, float y, bool deepest) {
  auto connection = bus();
  Display* d = context_.threadDisplay();
  if (!connection || !d || !std::isfinite(x) || !std::isfinite(y)) return {axstatus::failure, {}};
  // The registry's list of applications is on its way while the X server
  // tells whose window is at the point.
  Pipeline registry(connection.get(), defaultTimeoutMilliseconds);
  registry.add(registryChildren());
  auto owner = pidAtPoint(d, x, y);
  if (!owner) return {axstatus::noValue, {}};
  registry.wait();
  Element app = applicationAmong(connection.get(), registry.reply(0), *owner);
  if (!app) return {axstatus::noValue, {}};
  int ms = timeoutMs(app.service);

  AtSpiReader reader(
      connection.get(), [ms](const std::string&) { return ms; }, false);
  auto windows = reader.childrenOf({app});
  if (!windows[0]) return {reader.isDead(app.service) ? axstatus::cannotComplete : axstatus::failure, {}};
  // The application's windows that hold the point and are not minimized,
  // their extents and states asked for all at once.
  const std::vector<Element>& all = *windows[0];
  Pipeline calls(connection.get(), ms);
  for (const auto& w : all) {
    calls.add({w.service, w.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u), "((iiii))"});
    calls.add({w.service, w.path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)"});
  }
  calls.wait();
  std::vector<std::pair<Element, Rect>> holding;
  for (std::size_t i = 0; i < all.size(); ++i) {
    Reply& extents = calls.reply(2 * i);
    if (!extents) continue;
    gint32 left = 0, top = 0, width = 0, height = 0;
    g_variant_get(extents.value.get(), "((iiii))", &left, &top, &width, &height);
    Rect frame{double(left), double(top), double(width), double(height)};
    if (!frame.contains({x, y})) continue;
    if (Reply& state = calls.reply(2 * i + 1)) {
      GVariantIter* words = nullptr;
      g_variant_get(state.value.get(), "(au)", &words);
      bool minimized = atspi::has(atspi::stateBits(words), atspi::state::iconified);
      g_variant_iter_free(words);
      if (minimized) continue;
    }
    holding.emplace_back(all[i], frame);
  }
  if (holding.empty()) return {axstatus::noValue, {}};
  Element at = holding.front().first;
  // Where two of them overlap, the one the X server shows there.
  if (holding.size() > 1) {
    for (const auto& c : clientsTopFirst(d)) {
      if (c.pid != *owner || !c.viewable || !c.frame.contains({x, y})) continue;
      for (const auto& [w, frame] : holding)
        if (frame == c.frame) {
          at = w;
          break;
        }
      break;
    }
  }
  // Every object the descent may reach lies in this window of this process.
  if (!deepest) return {axstatus::success, at};
  for (int depth = 0; depth < 64; ++depth) {
    Reply r = callSync(
        connection.get(),
        {at.service, at.path, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
         g_variant_new("(iiu)", static_cast<gint32>(std::floor(x)), static_cast<gint32>(std::floor(y)), 0u), "((so))"},
        ms);
    if (!r) break;
    const gchar* service = nullptr;
    const gchar* path = nullptr;
    g_variant_get(r.value.get(), "((&s&o))", &service, &path);
    Element next{service ? service : "", path ? path : ""};
    if (!next || next.path == atspi::nullPath || next == at) break;
    at = std::move(next);
  }
  return {axstatus::success, at};
}

int X11Accessibility::pid(const Element& element, pid_t& out) {
  if (!element || element == systemWide()) return axstatus::illegalArgument;
  auto connection = bus();
  if (!connection) return axstatus::cannotComplete;
  auto p = pidOf(connection.get(), element.service);
  if (!p) return axstatus::invalidElement;
  out = *p;
  return axstatus::success;
}

}  // namespace vellora::x11
