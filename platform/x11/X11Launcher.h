// Starts an application from its desktop entry the way the helper opens
// applications: detached (its own session, nobody's child, standard input
// and output on /dev/null), in the launch environment, with the
// accessibility bus published where Qt 5 looks for it, and without taking
// the focus from the person's window. A launch returns once the application
// shows a mapped main window that is not a splash, once it has ended
// without one, or after the open wait; what it printed last on standard
// error is kept as the reason when it ended. Its standard error is drained
// for its whole life by a small process of its own, so the application
// never blocks on it and never loses it when the helper goes.
// Blocks the calling thread; safe from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/X11WindowServer.h"

namespace vellora::x11 {

class X11Context;

class X11Launcher {
 public:
  explicit X11Launcher(X11Context& context);

  struct Outcome {
    pid_t pid = 0;                      // 0 when the program could not be executed
    bool mainWindow = false;            // it showed one within the wait
    bool ended = false;                 // it (and what it started) ended without one
    std::optional<std::string> reason;  // its last line of standard error, when it ended
  };
  // `belongs` says whether a window's process is the started application
  // (the started pid is one; a process it handed its work to may be).
  Outcome launch(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment, std::size_t pidVariable,
                 const std::string& workingDirectory,
                 const std::function<bool(const X11WindowScan&, pid_t started, pid_t owner)>& belongs);

  // Publishes the accessibility bus's address in the root window's AT_SPI_BUS
  // property, as the bus launcher of an X session does, when the property is
  // missing or names another address than the session bus's launcher
  // answers. Qt 5 reads only that property at start-up (its other way,
  // through the session bus, races with its own start and often joins
  // nothing). No-op when either side cannot be reached.
  void publishAccessibilityBus();

 private:
  X11Context& context_;
  X11WindowServer windows_;
};

}  // namespace vellora::x11
