// The window server's list on X11: the window manager's clients and the
// override-redirect windows (menus, tooltips, overlays), front to back, as
// raw descriptions, plus the facts the workspace needs to tell applications
// apart. Each call reads a fresh picture; safe from any thread. A window
// that goes away mid-query is left out; no X error ends the process.
//
// The layers are X11WindowFacts.h's. The answers come from the display's
// window model (X11WindowModel), as fresh as a scan.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"
#include "platform/WindowServer.h"

typedef struct _XDisplay Display;

namespace vellora::x11 {

class X11Context;
class X11WindowModel;

// How fresh a reading of the windows must be. `asked`: the window server is
// asked first, so the answer holds everything it did before the call, as a
// check needs. `received`: what its events already told, with nothing asked
// while they changed nothing; for following a window on screen, never for a
// check.
enum class Freshness { asked, received };

// One top-level window as the scan found it.
struct X11Window {
  std::uint32_t id = 0;  // the client window (not the manager's frame)
  pid_t pid = 0;         // 0 when neither the client nor the server says
  std::int64_t layer = 0;
  Rect bounds;  // frame included, client-side shadows excluded; root coordinates
  std::optional<std::string> title;
  std::optional<double> alpha;
  bool viewable = false;
  bool overrideRedirect = false;
  // Typed as an ordinary application window (normal, dialog, splash or no
  // type), whatever its state.
  bool normalType = false;
  // WM_CLASS instance and class, _GTK_APPLICATION_ID; empty when absent.
  std::string instanceName, className, gtkApplicationId;
};

struct X11WindowScan {
  bool connected = false;
  std::vector<X11Window> windows;  // front to back
  std::uint32_t activeWindow = 0;  // _NET_ACTIVE_WINDOW, 0 when none
  // Names this list among every list of the process (the model's kept
  // ones); 0 for a list read in full, which is never named.
  std::uint64_t version = 0;
};

// One process's windows in the order of the list of all windows (scan with
// `viewableOnly` false), each kind of window (the same class names,
// application id and type) once, and the owner of the active window as that
// list names it: what tells which application a process is and whether it
// is in front.
struct X11ProcessWindows {
  bool connected = false;
  pid_t activePid = 0;  // 0 when the active window is not listed or has no owner
  // Front to back; empty when the process shows no window. Each holds what
  // tells a kind (the names, the type, override-redirect) and the id and
  // owner of the first window of it, no title or place: those may have
  // changed since without changing the kinds.
  std::vector<X11Window> kinds;

  static X11ProcessWindows of(const X11WindowScan& all, pid_t pid, pid_t activePid);
  // What tells an application by its windows takes the first window of each
  // kind in list order and whether any is of a kind: later windows of a kind
  // already seen add nothing, however many the process shows.
  static bool sameKind(const X11Window& a, const X11Window& b);
  static pid_t activePidOf(const X11WindowScan& all);
};

class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(X11Context& context);

  std::optional<nlohmann::json> windowDescriptions() override;
  std::optional<nlohmann::json> knownWindowDescriptions() override;
  Listing windowDescriptionsUnless(std::uint64_t known) override;

  // `viewableOnly`: on-screen windows only (the window list); otherwise also
  // the manager's clients that are unmapped (minimized, other desktops),
  // with the application facts read as well.
  X11WindowScan scan(bool viewableOnly);
  // The same, shared: no copy of a list that did not change.
  std::shared_ptr<const X11WindowScan> snapshot(bool viewableOnly, Freshness freshness = Freshness::asked);

  // The windows of `pid`, or of the active window's owner when none is
  // named, as fresh as `snapshot`; kept with the list while it stands.
  std::shared_ptr<const X11ProcessWindows> processWindows(std::optional<pid_t> pid);

  // The same list read afresh in full on the given connection, without the
  // model: what the model must always agree with.
  static X11WindowScan fullScan(Display* display, bool viewableOnly);

 private:
  X11Context& context_;
  X11WindowModel& model_;
};

}  // namespace vellora::x11
