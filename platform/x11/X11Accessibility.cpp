#include "platform/x11/X11Accessibility.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiReader.h"
#include "platform/x11/AtSpiRoles.h"
#include "platform/x11/AtSpiXClients.h"
#include "platform/x11/X11Context.h"

namespace vellora::x11 {

namespace {

using atspi::busTimeoutSeconds;
using atspi::callTimeoutMilliseconds;
// A call whose caller set no timeout of its own.
constexpr int defaultTimeoutMilliseconds = 2000;

using atspi::registryService;
// Applications build their bulk cache (and start sending this one event)
// once some client listens for events; it is cheap, and sent rarely.
constexpr const char* listenedEvent = "window:activate";

}  // namespace

X11Accessibility::X11Accessibility(X11Context& context) : context_(context), trust_(context) {}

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

void X11Accessibility::prepareTrustCheck() { trust_.prepare(); }

bool X11Accessibility::isProcessTrusted() { return trust_.trusted(); }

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
  if (pid <= 0) return {};
  if (auto connection = bus()) {
    Reply r = callSync(connection.get(), registryChildren(), defaultTimeoutMilliseconds);
    if (Element app = applicationAmong(connection.get(), r, pid)) return app;
  }
  // Not on the bus: driven through its X windows, if it shows any.
  Display* d = context_.threadDisplay();
  if (!d) return {};
  for (const auto& c : clientsTopFirst(d))
    if (c.pid == pid) return xelement::application(pid);
  return {};
}

bool X11Accessibility::exposesTree(const Element& application) { return !xelement::is(application); }

std::optional<Rect> X11Accessibility::screenBounds() {
  Display* d = context_.threadDisplay();
  if (!d) return std::nullopt;
  return rootBounds(d);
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

AtSpiReader X11Accessibility::reader(GDBusConnection* connection, bool useCache, std::optional<int> timeout) {
  AtSpiReader::TimeoutFor t = [this](const std::string& s) { return timeoutMs(s); };
  if (timeout) t = [ms = *timeout](const std::string&) { return ms; };
  return AtSpiReader(connection, std::move(t), useCache, this);
}

Units X11Accessibility::unitsOf(const std::string& service) {
  {
    std::scoped_lock hold(lock_);
    auto it = units_.find(service);
    if (it != units_.end()) return it->second;
  }
  auto connection = bus();
  if (!connection) return {};
  Pipeline calls(connection.get(), timeoutMs(service));
  for (const char* property : {"ToolkitName", "Version"})
    calls.add({service, atspi::rootPath, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.a11y.atspi.Application", property), "(v)"});
  calls.wait();
  // An application that does not answer now may later: nothing is kept.
  if (!calls.reply(0) && !calls.reply(1)) return {};
  std::string said[2];
  for (std::size_t i = 0; i < 2; ++i) {
    if (!calls.reply(i)) continue;
    GVariant* boxed = nullptr;
    g_variant_get(calls.reply(i).value.get(), "(v)", &boxed);
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) said[i] = g_variant_get_string(boxed, nullptr);
    if (boxed) g_variant_unref(boxed);
  }
  std::scoped_lock hold(lock_);
  return units_.emplace(service, x11::unitsOf(said[0], said[1])).first->second;
}

void X11Accessibility::measuredScale(const std::string& service, double scale) {
  std::scoped_lock hold(lock_);
  // Only beside what the toolkit said of itself.
  auto it = units_.find(service);
  if (it == units_.end()) return;
  it->second.scale = scale;
  it->second.measured = true;
}

std::vector<XClient> X11Accessibility::clientsOf(const std::string& service) {
  Display* d = context_.threadDisplay();
  auto connection = bus();
  if (!d || !connection) return {};
  auto owner = pidOf(connection.get(), service);
  if (!owner) return {};
  std::vector<XClient> own;
  for (auto& c : clientsTopFirst(d))
    if (c.pid == *owner) own.push_back(std::move(c));
  return own;
}

std::unique_ptr<AxBatchReader> X11Accessibility::batchReader(const Element& application) {
  if (xelement::is(application)) return std::make_unique<SequentialBatchReader>(*this);
  auto connection = bus();
  struct Reader final : AxBatchReader {
    DBusConnectionRef bus;
    AtSpiReader reader;
    Reader(DBusConnectionRef b, AtSpiReader r) : bus(std::move(b)), reader(std::move(r)) {}
    std::vector<std::vector<AxRead>> read(const std::vector<Element>& e, const std::vector<std::string>& a) override {
      if (!bus) return std::vector<std::vector<AxRead>>(e.size(), std::vector<AxRead>(a.size()));
      return reader.read(e, a);
    }
    std::vector<std::vector<AxRead>> readShown(const std::vector<Element>& e, const std::vector<std::string>& a,
                                               const std::vector<std::vector<Rect>>& within) override {
      if (!bus) return std::vector<std::vector<AxRead>>(e.size(), std::vector<AxRead>(a.size()));
      return reader.readShown(e, a, within);
    }
  };
  GDBusConnection* raw = connection.get();
  return std::make_unique<Reader>(std::move(connection), reader(raw, true));
}

AxRead X11Accessibility::copyAttribute(const Element& element, const std::string& attribute) {
  if (xelement::is(element)) return xAttribute(context_.threadDisplay(), element, attribute);
  auto connection = bus();
  if (!connection || !element || element == systemWide()) return {axstatus::failure, {}};
  AtSpiReader r = reader(connection.get(), false);
  AxRead read = r.read({element}, {attribute})[0][0];
  if (attribute == axattr::focusedWindow && read.status == axstatus::noValue) return frontWindowOf(r, element);
  return read;
}

AxRead X11Accessibility::frontWindowOf(AtSpiReader& reader, const Element& application) {
  // An application in the background has no active window, yet one of its
  // windows takes the keys as soon as it comes forward: its topmost shown
  // one.
  auto windows = reader.childrenOf({application});
  if (!windows[0]) return {axstatus::noValue, {}};
  for (const auto& c : clientsOf(application.service)) {
    if (!c.viewable || c.minimized) continue;
    for (const auto& w : *windows[0]) {
      const AtSpiReader::Item* item = reader.item(w);
      if (!item || atspi::has(item->states, atspi::state::iconified)) continue;
      if (auto p = reader.placementOf(w); p && p->window == c.id) return {axstatus::success, w};
    }
  }
  return {axstatus::noValue, {}};
}

bool X11Accessibility::activateTopWindowOf(pid_t pid, const std::optional<Element>& window) {
  Display* d = context_.threadDisplay();
  if (!d) return false;
  std::optional<std::uint32_t> wanted;
  if (window && xelement::is(*window)) {
    wanted = xelement::windowId(*window);
  } else if (window) {
    if (auto connection = bus()) {
      AtSpiReader r = reader(connection.get(), false);
      if (auto p = r.placementOf(*window)) wanted = p->window;
    }
  }
  std::optional<std::uint32_t> chosen;
  for (const auto& c : clientsTopFirst(d)) {
    if (c.pid != pid) continue;
    if (!chosen) chosen = c.id;
    if (wanted && c.id == *wanted) {
      chosen = c.id;
      break;
    }
    if (!wanted) break;
  }
  if (!chosen) return false;
  XErrorTrap trap(d);
  activate(d, *chosen);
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
  if (!element) return axstatus::invalidElement;
  if (action == "AXRaise") {
    pid_t owner = 0;
    if (pid(element, owner) != axstatus::success) return axstatus::invalidElement;
    return activateTopWindowOf(owner, element) ? axstatus::success : axstatus::cannotComplete;
  }
  if (xelement::is(element)) return axstatus::actionUnsupported;
  auto connection = bus();
  if (!connection) return axstatus::invalidElement;
  int ms = timeoutMs(element.service);
  if (action != "AXPress") return axstatus::actionUnsupported;

  AtSpiReader r = reader(connection.get(), false, ms);
  const AtSpiReader::Item* item = r.item(element);
  if (!item) return r.isDead(element.service) ? axstatus::cannotComplete : axstatus::invalidElement;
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

AxRead X11Accessibility::elementAtPosition(const Element&, float x, float y) { return hit(x, y, Depth::deepest); }

AxRead X11Accessibility::elementForChecksAt(float x, float y, CheckReads reads) {
  return hit(x, y, reads == CheckReads::process ? Depth::application : Depth::window);
}

namespace {

// Whether an object's state words say it is minimized.
bool iconified(const Reply& state) {
  GVariantIter* words = nullptr;
  g_variant_get(state.value.get(), "(au)", &words);
  bool minimized = atspi::has(atspi::stateBits(words), atspi::state::iconified);
  g_variant_iter_free(words);
  return minimized;
}

std::string nameIn(const Reply& property) {
  if (!property) return {};
  GVariant* boxed = nullptr;
  g_variant_get(property.value.get(), "(v)", &boxed);
  std::string name;
  if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) name = g_variant_get_string(boxed, nullptr);
  if (boxed) g_variant_unref(boxed);
  return name;
}

// The objects a GetChildren reply lists.
std::vector<Element> childrenIn(const Reply& reply) {
  std::vector<Element> out;
  GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* service = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &service, &path)) out.push_back({service, path});
  g_variant_unref(array);
  return out;
}

// An application's windows: the children of its root.
Call windowsOf(const std::string& service) {
  return {service, atspi::rootPath, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))"};
}

}  // namespace

std::optional<X11Accessibility::Toplevel> X11Accessibility::toplevelAt(GDBusConnection* connection, const Element& app,
                                                                       const std::vector<Element>& all,
                                                                       std::uint32_t shown, Point at, int ms) {
  // Extents, states and titles of every window at once, and the X windows
  // they may be shown in while the application answers.
  Pipeline calls(connection, ms);
  for (const auto& w : all) {
    calls.add({w.service, w.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u), "((iiii))"});
    calls.add({w.service, w.path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)"});
    calls.add({w.service, w.path, "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)"});
  }
  const std::vector<XClient> clients = clientsOf(app.service);
  Units units = unitsOf(app.service);
  calls.wait();

  struct Window {
    bool answered = false;
    bool minimized = false;
    Rect reported;
    std::optional<Placement> placement;
  };
  std::vector<Window> windows(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    Reply& extents = calls.reply(3 * i);
    if (!extents) continue;
    Window& w = windows[i];
    w.answered = true;
    if (Reply& state = calls.reply(3 * i + 1)) w.minimized = iconified(state);
    gint32 left = 0, top = 0, width = 0, height = 0;
    g_variant_get(extents.value.get(), "((iiii))", &left, &top, &width, &height);
    w.reported = Rect{double(left), double(top), double(width), double(height)};
    w.placement = place(units, w.reported, nameIn(calls.reply(3 * i + 2)), clients);
    if (w.placement && (!units.measured || w.placement->scale != units.scale)) {
      units.scale = w.placement->scale;
      units.measured = true;
      measuredScale(app.service, units.scale);
    }
  }
  // The window the X server shows there, where it is one of these; else the
  // first that holds the point by its frame (a window no X window of the
  // application shows is placed by the toolkit's scale).
  for (std::size_t i = 0; i < all.size(); ++i)
    if (windows[i].answered && !windows[i].minimized && windows[i].placement && windows[i].placement->window == shown)
      return Toplevel{all[i], windows[i].placement};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Window& w = windows[i];
    if (!w.answered || w.minimized) continue;
    std::optional<Rect> frame;
    if (w.placement)
      frame = w.placement->frame;
    else if (!units.toplevelRelative)
      frame = Rect{units.scale * w.reported.x, units.scale * w.reported.y, units.scale * w.reported.width,
                   units.scale * w.reported.height};
    if (frame && frame->contains(at)) return Toplevel{all[i], w.placement};
  }
  return std::nullopt;
}

AxRead X11Accessibility::hit(float x, float y, Depth depth) {
  Display* d = context_.threadDisplay();
  if (!d || !std::isfinite(x) || !std::isfinite(y)) return {axstatus::failure, {}};
  auto connection = bus();
  // The registry's list of applications is on its way while the X server
  // tells whose window is at the point.
  std::optional<Pipeline> registry;
  if (connection) {
    registry.emplace(connection.get(), defaultTimeoutMilliseconds);
    registry->add(registryChildren());
  }
  auto owner = ownerAt(d, x, y);
  if (!owner) return {axstatus::noValue, {}};
  // What the X server shows there answers when accessibility cannot.
  const AxRead shown{axstatus::success, xelement::window(owner->window)};
  if (!registry) return shown;
  // The application that showed this process's windows last time is asked
  // for its windows at once; whether it still is the one is known once the
  // registry answers.
  std::optional<std::string> guess;
  {
    std::scoped_lock hold(lock_);
    if (auto it = chosen_.find(owner->pid); it != chosen_.end()) guess = it->second;
  }
  std::optional<Pipeline> early;
  if (guess) {
    early.emplace(connection.get(), timeoutMs(*guess));
    early->add(windowsOf(*guess));
  }
  registry->wait();
  Element app = applicationAmong(connection.get(), registry->reply(0), owner->pid);
  if (!app) return shown;
  {
    std::scoped_lock hold(lock_);
    chosen_[owner->pid] = app.service;
  }
  int ms = timeoutMs(app.service);
  Reply listed;
  if (early && app.service == *guess) {
    early->wait();
    listed = std::move(early->reply(0));
  } else {
    listed = callSync(connection.get(), windowsOf(app.service), ms);
  }
  if (!listed) return listed.result == CallResult::timedOut ? AxRead{axstatus::cannotComplete, {}} : shown;
  const std::vector<Element> windows = childrenIn(listed);
  // The application answers, and whatever of it lies there is its process.
  if (depth == Depth::application) return {axstatus::success, app};
  auto top = toplevelAt(connection.get(), app, windows, owner->window, {x, y}, ms);
  if (!top) return shown;
  if (depth == Depth::window) {
    // A window the X server shows answers its frame and itself as its window
    // from the window model, as its accessible would, without more calls
    // into the application.
    if (top->placement) return {axstatus::success, xelement::window(top->placement->window)};
    return {axstatus::success, top->element};
  }
  Units units = unitsOf(app.service);
  Element at = top->element;
  Point asked{x / units.scale, y / units.scale};
  if (top->placement) asked = toApplication(*top->placement, {x, y});
  if (units.toplevelRelative && !top->placement) return {axstatus::success, at};
  const std::uint32_t coordinates = units.toplevelRelative ? 1u : 0u;  // window, else screen
  for (int depthReached = 0; depthReached < 64; ++depthReached) {
    Reply reply = callSync(connection.get(),
                           {at.service, at.path, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
                            g_variant_new("(iiu)", static_cast<gint32>(std::floor(asked.x)),
                                          static_cast<gint32>(std::floor(asked.y)), coordinates),
                            "((so))"},
                           ms);
    if (!reply) break;
    const gchar* service = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply.value.get(), "((&s&o))", &service, &path);
    Element next{service ? service : "", path ? path : ""};
    if (!next || next.path == atspi::nullPath || next == at) break;
    at = std::move(next);
  }
  return {axstatus::success, at};
}

int X11Accessibility::pid(const Element& element, pid_t& out) {
  if (!element || element == systemWide()) return axstatus::illegalArgument;
  if (xelement::is(element)) {
    auto p = xPid(context_.threadDisplay(), element);
    if (!p) return axstatus::invalidElement;
    out = *p;
    return axstatus::success;
  }
  auto connection = bus();
  if (!connection) return axstatus::cannotComplete;
  auto p = pidOf(connection.get(), element.service);
  if (!p) return axstatus::invalidElement;
  out = *p;
  return axstatus::success;
}

}  // namespace vellora::x11
