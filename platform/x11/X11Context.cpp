#include "platform/x11/X11Context.h"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellora::x11 {

void GObjectUnref::operator()(void* object) const {
  if (object) g_object_unref(object);
}

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::atomic<std::uint64_t> nextContextId{1};

// Every connection this backend opened. The error handler is process-wide;
// it must keep its hands off connections that belong to GTK. Never
// destroyed: a thread still at work while the process exits may hit an
// error after exit's destructors ran.
std::mutex ownDisplaysLock;
auto* ownDisplays = new std::unordered_set<Display*>();
std::mutex handlerLock;
XErrorHandler previousHandler = nullptr;

thread_local XErrorTrap* innermostTrap = nullptr;

bool isOwnDisplay(Display* display) {
  std::scoped_lock hold(ownDisplaysLock);
  return ownDisplays->count(display) != 0;
}

// A thread that ends while the process exits (the detached server thread
// finishing its last request) must not close its connections: exit is
// unloading the extension libraries whose close hooks XCloseDisplay runs.
// Once exit has begun no thread starts closing, and exit waits for one that
// already has. Atomics, not a lock: the closing thread's X error handler
// takes ownDisplaysLock.
std::atomic<bool> exiting{false};
std::atomic<int> closing{0};
// Whether this thread is closing its connections. Closing one the server
// has dropped ends in Xlib's I/O error handler, which calls exit from inside
// the close: exit must not wait for the very close it was called from.
thread_local bool closingHere = false;

void markExiting() {
  exiting = true;
  const int own = closingHere ? 1 : 0;
  while (closing > own) std::this_thread::yield();
}

// The connections of one thread, closed when the thread ends.
struct ThreadDisplays {
  std::vector<std::pair<std::uint64_t, Display*>> open;
  ~ThreadDisplays() {
    ++closing;
    if (exiting) {
      --closing;
      return;  // the process is going; the server drops its connections
    }
    closingHere = true;
    for (auto& [context, display] : open) {
      {
        std::scoped_lock hold(ownDisplaysLock);
        ownDisplays->erase(display);
      }
      XCloseDisplay(display);
    }
    closingHere = false;
    --closing;
  }
};
thread_local ThreadDisplays threadDisplays;

int handleXError(Display* display, XErrorEvent* event) {
  if (innermostTrap && innermostTrap->display() == display) {
    innermostTrap->record(event->error_code);
    return 0;
  }
  // A late error on one of our connections (say, a window that went away
  // between two requests) concerns nobody; Xlib's default would end the
  // process.
  if (isOwnDisplay(display)) return 0;
  XErrorHandler chained;
  {
    std::scoped_lock hold(handlerLock);
    chained = previousHandler;
  }
  return chained ? chained(display, event) : 0;
}

// GDK installs its own handler when it opens its display and while it traps;
// putting ours back in front (and chaining to whatever was there) keeps both
// working whichever came first.
void installErrorHandler() {
  std::scoped_lock hold(handlerLock);
  XErrorHandler current = XSetErrorHandler(handleXError);
  if (current != handleXError) previousHandler = current;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display, End end) : display_(display), outer_(innermostTrap), end_(end) {
  installErrorHandler();
  innermostTrap = this;
}

XErrorTrap::~XErrorTrap() {
  if (display_ && end_ == End::sync) XSync(display_, False);
  innermostTrap = outer_;
}

int XErrorTrap::sync() {
  if (display_) XSync(display_, False);
  return error_;
}

X11Context::X11Context() : displayName_(environment("DISPLAY")), id_(nextContextId++) {}

X11Context::~X11Context() = default;

Display* X11Context::threadDisplay() {
  for (auto& [context, display] : threadDisplays.open) {
    if (context == id_) return display;
  }
  if (displayName_.empty()) return nullptr;
  // Registered after the X libraries were loaded, so it runs before exit
  // unloads them.
  static std::once_flag watchingExit;
  std::call_once(watchingExit, [] { std::atexit(markExiting); });
  installErrorHandler();
  Display* display = XOpenDisplay(displayName_.c_str());
  if (!display) return nullptr;
  {
    std::scoped_lock hold(ownDisplaysLock);
    ownDisplays->insert(display);
  }
  threadDisplays.open.emplace_back(id_, display);
  return display;
}

namespace {

// The session bus as the desktop announces it. Without an address we do not
// fall back to D-Bus autolaunch: that would start a bus daemon of our own.
std::string sessionBusAddress() {
  std::string address = environment("DBUS_SESSION_BUS_ADDRESS");
  if (!address.empty()) return address;
  std::string runtime = environment("XDG_RUNTIME_DIR");
  if (runtime.empty()) return "";
  std::string path = runtime + "/bus";
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return "";
  return "unix:path=" + path;
}

// Connects and says Hello, giving up after the timeout: the synchronous gio
// call has no deadline of its own, so the asynchronous one runs on a private
// context of this thread and is cancelled when the timer fires.
DBusConnectionRef connectWithin(const std::string& address, double timeoutSeconds) {
  if (address.empty()) return nullptr;
  struct Pending {
    GDBusConnection* connection = nullptr;
    bool done = false;
  } pending;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  g_dbus_connection_new_for_address(
      address.c_str(), flags, nullptr, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        p->done = true;
      },
      &pending);
  auto milliseconds = static_cast<guint>(std::ceil(std::max(0.0, timeoutSeconds) * 1000));
  GSource* timer = g_timeout_source_new(milliseconds);
  g_source_set_callback(
      timer,
      [](gpointer data) {
        g_cancellable_cancel(static_cast<GCancellable*>(data));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timer, context);
  while (!pending.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return DBusConnectionRef(pending.connection);
}

int timeoutMilliseconds(double seconds) { return static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000)); }

}  // namespace

DBusConnectionRef X11Context::cached(DBusConnectionRef& slot) {
  DBusConnectionRef stale;
  {
    std::scoped_lock hold(lock_);
    if (slot && !g_dbus_connection_is_closed(slot.get())) {
      return DBusConnectionRef(static_cast<GDBusConnection*>(g_object_ref(slot.get())));
    }
    stale = std::move(slot);
  }
  return nullptr;  // `stale` is released here, outside the lock
}

DBusConnectionRef X11Context::store(DBusConnectionRef& slot, DBusConnectionRef fresh) {
  DBusConnectionRef loser;
  DBusConnectionRef result;
  {
    std::scoped_lock hold(lock_);
    if (slot && !g_dbus_connection_is_closed(slot.get())) {
      // Another thread connected meanwhile; keep one connection.
      loser = std::move(fresh);
    } else {
      loser = std::move(slot);
      slot = std::move(fresh);
    }
    if (slot) result.reset(static_cast<GDBusConnection*>(g_object_ref(slot.get())));
  }
  return result;
}

DBusConnectionRef X11Context::sessionBus(double timeoutSeconds) {
  if (auto connection = cached(session_)) return connection;
  auto fresh = connectWithin(sessionBusAddress(), timeoutSeconds);
  if (!fresh) return nullptr;
  return store(session_, std::move(fresh));
}

DBusConnectionRef X11Context::connectedAccessibilityBus() { return cached(accessibility_); }

DBusConnectionRef X11Context::accessibilityBus(double timeoutSeconds) {
  if (auto connection = cached(accessibility_)) return connection;
  auto session = sessionBus(timeoutSeconds);
  if (!session) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                timeoutMilliseconds(timeoutSeconds), nullptr, nullptr);
  if (!reply) return nullptr;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  std::string busAddress = address ? address : "";
  g_variant_unref(reply);
  auto fresh = connectWithin(busAddress, timeoutSeconds);
  if (!fresh) return nullptr;
  return store(accessibility_, std::move(fresh));
}

}  // namespace vellora::x11
