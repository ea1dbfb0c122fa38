// The connections the X11 backend shares: the X display with one Xlib
// connection per calling thread, and private GDBus connections to the session
// bus and the accessibility bus. Nothing connects until first asked, and a
// failed connection is tried again on the next call. Safe from any thread;
// a Display* belongs to the thread that got it and must not travel.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The C types of Xlib and gio, declared as those libraries declare them, so
// that this header does not pull their macros into every backend file.
typedef struct _XDisplay Display;
typedef struct _GDBusConnection GDBusConnection;

namespace vellora::x11 {

struct GObjectUnref {
  void operator()(void* object) const;
};
// A counted reference to a GDBus connection; GDBusConnection is thread-safe.
using DBusConnectionRef = std::unique_ptr<GDBusConnection, GObjectUnref>;

class X11Context {
 public:
  // Reads DISPLAY; connects nothing.
  X11Context();
  ~X11Context();
  X11Context(const X11Context&) = delete;
  X11Context& operator=(const X11Context&) = delete;

  // The display name the backend uses; empty when DISPLAY is unset.
  const std::string& displayName() const { return displayName_; }

  // The calling thread's own connection to the X server, opened on first use
  // and closed when the thread ends; nullptr while the server cannot be
  // reached. X errors on it are caught (see XErrorTrap) rather than ending
  // the process. The main thread gets one too; GTK keeps its own beside it.
  Display* threadDisplay();

  // Private connections (never the process's shared bus singletons, which
  // GTK's accessibility bridge uses). Connecting gives up after the timeout;
  // nullptr when the bus cannot be reached. A closed connection is replaced.
  DBusConnectionRef sessionBus(double timeoutSeconds);
  DBusConnectionRef accessibilityBus(double timeoutSeconds);
  // The accessibility bus connection if one is open already; never connects.
  DBusConnectionRef connectedAccessibilityBus();

 private:
  DBusConnectionRef cached(DBusConnectionRef& slot);
  DBusConnectionRef store(DBusConnectionRef& slot, DBusConnectionRef fresh);

  const std::string displayName_;
  const std::uint64_t id_;
  std::mutex lock_;  // guards the two cached bus connections
  DBusConnectionRef session_;
  DBusConnectionRef accessibility_;
};

// Collects the X errors one connection raises on the calling thread while the
// trap lives, instead of Xlib's default of ending the process. Traps nest; the
// innermost one on a thread sees the errors.
class XErrorTrap {
 public:
  // Ending a trap waits for the server, so errors of requests still on their
  // way land in it. Code that needs no such wait may end without that round
  // trip: every request already answered (XCB replies read, synchronous Xlib
  // calls), or none whose errors anybody reads (a late error on our own
  // connections is dropped).
  enum class End { sync, noWait };
  explicit XErrorTrap(Display* display, End end = End::sync);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far and returns
  // the first error code seen since the trap began (0 when none).
  int sync();
  int error() const { return error_; }

  // Called by the backend's error handler on the trap's own thread.
  Display* display() const { return display_; }
  void record(int code) {
    if (error_ == 0) error_ = code;
  }

 private:
  Display* display_;
  XErrorTrap* outer_;
  End end_;
  int error_ = 0;
};

}  // namespace vellora::x11
