#include "platform/x11/AtSpiTrust.h"

#include <gio/gio.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/x11/AtSpiCalls.h"

namespace vellora::x11 {

namespace {

using atspi::busTimeoutSeconds;
using atspi::callTimeoutMilliseconds;
// While the watch cannot be set up, how often it is tried again (the calls
// in between ask the buses themselves).
constexpr auto retryInterval = std::chrono::milliseconds(250);
// How long questions asked ahead still answer a check.
constexpr auto preparedAge = std::chrono::milliseconds(500);

constexpr const char* launcherService = "org.a11y.Bus";
constexpr const char* launcherPath = "/org/a11y/bus";
constexpr const char* statusInterface = "org.a11y.Status";
using atspi::registryService;

Call accessibilityStatus() {
  return {
      launcherService, launcherPath, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", statusInterface),
      "(a{sv})"};
}

Call registryPing() {
  return {registryService, "/org/a11y/atspi/registry", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr};
}

bool flag(GVariant* properties, const char* name) {
  gboolean value = FALSE;
  return g_variant_lookup(properties, name, "b", &value) && value;
}

struct Switch {
  bool isEnabled = false, screenReaderEnabled = false;
  bool on() const { return isEnabled || screenReaderEnabled; }
};

Switch switchOf(const Reply& reply) {
  GVariant* properties = g_variant_get_child_value(reply.value.get(), 0);
  Switch s{flag(properties, "IsEnabled"), flag(properties, "ScreenReaderEnabled")};
  g_variant_unref(properties);
  return s;
}

bool isOpen(const DBusConnectionRef& connection) {
  return connection && !g_dbus_connection_is_closed(connection.get());
}

DBusConnectionRef share(GDBusConnection* connection) {
  return DBusConnectionRef(connection ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr);
}

thread_local std::unique_ptr<AtSpiTrust::Questions> prepared;

}  // namespace

// The two questions of an unkept check: whether the switch is on, and (once
// that bus is connected) whether the registry answers.
struct AtSpiTrust::Questions {
  std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
  DBusConnectionRef session, accessibility;
  std::optional<Pipeline> status, registry;
};

// The subscriptions, each on the connection it was made on. Touched only on
// the watch thread (and by the destructor once that thread has ended).
struct AtSpiTrust::Watch {
  struct Subscription {
    DBusConnectionRef connection;
    guint id = 0;
  };
  DBusConnectionRef session, accessibility;
  std::vector<Subscription> onSession, onAccessibility;
  // Subscriptions not yet released by GDBus; their callbacks may still be
  // queued on the watch context until then.
  int live = 0;
  // Set once the loop has ended: nothing is subscribed any more.
  bool stopping = false;

  void drop(std::vector<Subscription>& subscriptions) {
    for (auto& s : subscriptions) g_dbus_connection_signal_unsubscribe(s.connection.get(), s.id);
    subscriptions.clear();
  }
};

AtSpiTrust::AtSpiTrust(X11Context& context) : context_(context) {}

AtSpiTrust::~AtSpiTrust() {
  if (!thread_.joinable()) return;
  // Quit from inside the loop: a quit that came before the loop began to
  // run would be lost.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      watchLoop_, nullptr);
  g_source_attach(idle, watchContext_);
  g_source_unref(idle);
  thread_.join();
  g_main_loop_unref(watchLoop_);
  g_main_context_unref(watchContext_);
}

std::optional<bool> AtSpiTrust::kept() {
  std::scoped_lock hold(lock_);
  if (!switchKnown_ || !isOpen(session_)) return std::nullopt;
  if (!isEnabled_ && !screenReaderEnabled_) return false;
  if (!registryAnswers_ || !isOpen(accessibility_)) return std::nullopt;
  return true;
}

bool AtSpiTrust::trusted() {
  std::call_once(started_, [this] {
    watchContext_ = g_main_context_new();
    watchLoop_ = g_main_loop_new(watchContext_, FALSE);
    watch_ = std::make_unique<Watch>();
    thread_ = std::thread([this] {
      // Signal callbacks are delivered to the context that was the thread's
      // default when they were subscribed: this one, which only this thread
      // iterates.
      g_main_context_push_thread_default(watchContext_);
      g_main_loop_run(watchLoop_);
      watch_->stopping = true;
      watch_->drop(watch_->onSession);
      watch_->drop(watch_->onAccessibility);
      while (watch_->live > 0) g_main_context_iteration(watchContext_, TRUE);
      g_main_context_pop_thread_default(watchContext_);
    });
  });
  std::unique_ptr<Questions> questions = std::move(prepared);
  if (auto answer = kept()) return *answer;
  revive();
  if (!questions || std::chrono::steady_clock::now() - questions->asked > preparedAge) questions = ask();
  return answer(std::move(questions));
}

void AtSpiTrust::prepare() {
  if (kept()) return;
  prepared = ask();
}

void AtSpiTrust::revive() {
  auto now = std::chrono::steady_clock::now();
  {
    std::scoped_lock hold(lock_);
    if (reviving_ || (lastRevival_ && now - *lastRevival_ < retryInterval)) return;
    reviving_ = true;
    lastRevival_ = now;
  }
  // An idle source rather than g_main_context_invoke, which would run the
  // setup on this thread whenever the watch thread does not hold the
  // context yet.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer self) {
        static_cast<AtSpiTrust*>(self)->establish();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(idle, watchContext_);
  g_source_unref(idle);
}

std::unique_ptr<AtSpiTrust::Questions> AtSpiTrust::ask() {
  auto q = std::make_unique<Questions>();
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

bool AtSpiTrust::answer(std::unique_ptr<Questions> q) {
  if (!q->session) return false;
  q->status->wait();
  Reply status = std::move(q->status->reply(0));
  // Asked again the way that may start the bus's launcher.
  if (!status) status = callSync(q->session.get(), accessibilityStatus(), callTimeoutMilliseconds, true);
  if (!status || !switchOf(status).on()) return false;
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

namespace {

template <void (AtSpiTrust::*handler)(GVariant*)>
void deliver(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer self) {
  (static_cast<AtSpiTrust*>(self)->*handler)(parameters);
}

// The new owner's name is empty when the old one left.
bool nowOwned(GVariant* parameters) {
  const gchar* name = nullptr;
  const gchar* before = nullptr;
  const gchar* after = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
  return after && *after;
}

}  // namespace

void AtSpiTrust::establish() {
  Watch& w = *watch_;
  auto finished = [this] {
    std::scoped_lock hold(lock_);
    reviving_ = false;
  };
  if (w.stopping) return finished();
  DBusConnectionRef session = context_.sessionBus(busTimeoutSeconds);
  if (!session) return finished();
  auto released = [](gpointer self) { --static_cast<AtSpiTrust*>(self)->watch_->live; };
  if (session.get() != w.session.get()) {
    w.drop(w.onSession);
    w.session = share(session.get());
    // Subscribed before the status is read: the bus handles our messages in
    // order, so no change after the reply can go unseen.
    w.onSession.push_back({share(session.get()),
                           g_dbus_connection_signal_subscribe(session.get(), launcherService,
                                                              "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                                              launcherPath, statusInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              deliver<&AtSpiTrust::onStatusChanged>, this, released)});
    w.onSession.push_back(
        {share(session.get()),
         g_dbus_connection_signal_subscribe(
             session.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
             launcherService, G_DBUS_SIGNAL_FLAGS_NONE, deliver<&AtSpiTrust::onLauncherOwnerChanged>, this, released)});
    w.live += 2;
  }
  Reply status = callSync(session.get(), accessibilityStatus(), callTimeoutMilliseconds, true);
  bool on = false;
  DBusConnectionRef replaced = share(session.get());
  {
    std::scoped_lock hold(lock_);
    switchKnown_ = static_cast<bool>(status);
    if (status) {
      Switch s = switchOf(status);
      isEnabled_ = s.isEnabled;
      screenReaderEnabled_ = s.screenReaderEnabled;
      on = s.on();
    }
    std::swap(session_, replaced);  // the old one is released outside the lock
  }
  if (on) establishRegistry();
  finished();
}

void AtSpiTrust::establishRegistry() {
  Watch& w = *watch_;
  if (w.stopping) return;
  DBusConnectionRef bus = context_.accessibilityBus(busTimeoutSeconds);
  if (!bus) return;
  if (bus.get() != w.accessibility.get()) {
    w.drop(w.onAccessibility);
    w.accessibility = share(bus.get());
    w.onAccessibility.push_back(
        {share(bus.get()),
         g_dbus_connection_signal_subscribe(
             bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
             registryService, G_DBUS_SIGNAL_FLAGS_NONE, deliver<&AtSpiTrust::onRegistryOwnerChanged>, this,
             [](gpointer self) { --static_cast<AtSpiTrust*>(self)->watch_->live; })});
    ++w.live;
  }
  bool answers = static_cast<bool>(callSync(bus.get(), registryPing(), callTimeoutMilliseconds, true));
  DBusConnectionRef replaced = share(bus.get());
  std::scoped_lock hold(lock_);
  registryAnswers_ = answers;
  std::swap(accessibility_, replaced);
}

void AtSpiTrust::onStatusChanged(GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariant* changed = g_variant_get_child_value(parameters, 1);
  GVariant* invalidated = g_variant_get_child_value(parameters, 2);
  gboolean value = FALSE;
  bool needsRegistry = false;
  {
    std::scoped_lock hold(lock_);
    if (g_variant_lookup(changed, "IsEnabled", "b", &value)) isEnabled_ = value;
    if (g_variant_lookup(changed, "ScreenReaderEnabled", "b", &value)) screenReaderEnabled_ = value;
    gsize count = g_variant_n_children(invalidated);
    for (gsize i = 0; i < count; ++i) {
      const gchar* name = nullptr;
      g_variant_get_child(invalidated, i, "&s", &name);
      if (std::strcmp(name, "IsEnabled") == 0 || std::strcmp(name, "ScreenReaderEnabled") == 0) switchKnown_ = false;
    }
    needsRegistry = switchKnown_ && (isEnabled_ || screenReaderEnabled_) && !registryAnswers_;
  }
  g_variant_unref(changed);
  g_variant_unref(invalidated);
  // Switched on: the registry is asked now, not by the next request.
  if (needsRegistry) establishRegistry();
}

void AtSpiTrust::onLauncherOwnerChanged(GVariant* parameters) {
  {
    std::scoped_lock hold(lock_);
    switchKnown_ = false;
    registryAnswers_ = false;
  }
  // A launcher that started anew is read at once; one that left is asked
  // for again by the next request.
  if (nowOwned(parameters)) establish();
}

void AtSpiTrust::onRegistryOwnerChanged(GVariant* parameters) {
  {
    std::scoped_lock hold(lock_);
    registryAnswers_ = false;
  }
  if (nowOwned(parameters)) establishRegistry();
}

}  // namespace vellora::x11
