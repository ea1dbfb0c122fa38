// The windows of one X display, kept by X events: frames, clients, owners,
// stacking, states and titles, read by the window list, the running
// applications, the checks and the X clients of the accessibility backend.
// It has its own connection and a thread that drains that connection's
// events into "ask again" marks and asks at once what they marked.
//
// A fresh reading sees every change the server had made when the reading
// began, as a full scan begun then would. The reading begins when `read`
// (or `scan`) is entered; it needs the answer to one request on the model's
// connection sent after that moment: the server answers a connection's
// requests in order and sends the events it made before the answer, so
// once the answer is in, every such event is in too. That round trip runs
// outside the model's lock, so it goes out at once instead of after the
// thread's asking or another reader's has ended, and readers whose readings
// began before one went out share it (one sent before a reading began is
// never taken for it: see X11WindowModelSyncs.h). Then, under the lock, the
// reader takes in the events, asks again only what they changed (mostly
// nothing is left, the thread having asked already) and reads the picture.
// A reader that follows windows on screen and checks nothing may skip the
// round trip: while the events in changed nothing it sends no request at
// all. Safe from any thread. One model per display, alive for the process;
// when its connection breaks, the next reader connects anew, and while it
// cannot, readers get a full scan on their own connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11WindowFacts.h"
#include "platform/x11/X11WindowModelSyncs.h"

typedef struct _XDisplay Display;

namespace vellora::x11 {

class X11WindowModel {
 public:
  // The model of the named display; created, without connecting, on first use.
  static X11WindowModel& of(const std::string& displayName);

  // Calls `reader` with a picture of the windows as fresh as `freshness`
  // asks, under the model's lock: the reader must not call back into the
  // model. `fallback` is the calling thread's own connection, read in full
  // when the model has none.
  void read(Display* fallback, const std::function<void(const WindowPicture&)>& reader,
            Freshness freshness = Freshness::asked);

  // The window list (X11WindowServer::scan) of such a picture; the same list
  // is handed out again while nothing changed.
  std::shared_ptr<const X11WindowScan> scan(Display* fallback, bool viewableOnly,
                                            Freshness freshness = Freshness::asked);

  // The windows of one process, or of the active window's owner when no
  // process is named, as X11ProcessWindows tells them from such a list;
  // kept while no window of the list came or went, moved in its order or
  // changed its owner or kind.
  std::shared_ptr<const X11ProcessWindows> processWindows(Display* fallback, std::optional<pid_t> pid,
                                                          Freshness freshness = Freshness::asked);

  // The monitors, the window manager's work area and whether the desktop's
  // settings turn animations off, as far as the server's notices have told
  // (RandR's, the root's work-area and desktop properties, the settings
  // daemon's property and a new daemon's MANAGER message): read again only
  // after one came, with no request while none did. For following a window on screen, never for a check; nullopt while
  // the model has no connection. A monitor set with no window manager
  // running may go unseen until the next notice.
  struct Layout {
    std::vector<Monitor> monitors;
    std::optional<Rect> workArea;
    bool reduceMotion = false;  // Gtk/EnableAnimations 0
  };
  std::optional<Layout> knownLayout();

  // How many times the model connected (the first time included): a test
  // sees a broken connection replaced.
  std::uint64_t connections();

  // The base of the resource ids of the model's present connection, which
  // names it as a client of the server (0 while it has none): a test has the
  // server drop that one connection and no other of the process.
  std::uint32_t clientBase();

  // What the model asked of the server: a test sees a reading that asked
  // nothing.
  struct Traffic {
    std::uint64_t readings = 0;    // pictures handed to readers
    std::uint64_t roundTrips = 0;  // answers waited for: a reading's round trip, a batch of questions
    std::uint64_t requests = 0;    // sent on the model's present connection
  };
  Traffic traffic();

  X11WindowModel(const X11WindowModel&) = delete;
  X11WindowModel& operator=(const X11WindowModel&) = delete;

 private:
  explicit X11WindowModel(std::string displayName);
  ~X11WindowModel() = default;

  struct Marks {
    bool root = true;                                  // the manager's lists and the active window
    bool topLevels = true;                             // the root's children and their order
    std::unordered_map<xcb_window_t, unsigned> facts;  // FactPart bits per window
    std::unordered_set<xcb_window_t> frames;           // clients whose frame may have changed
    bool members = false;                              // a window the picture held was let go
    bool layout = true;                                // monitors and work area
  };

  // At exit: every model finishes the work in hand and asks the server
  // nothing more.
  static void quiesceAll();

  bool connectLocked();
  void dropConnectionLocked();
  void drainLocked();
  void noteLocked(const xcb_generic_event_t* event);
  void markWindowLocked(xcb_window_t w, unsigned parts);
  void markClientsOfLocked(xcb_window_t topLevel, unsigned parts);
  bool pendingLocked() const;
  // Returns once a request sent after the reading that began at `begun`
  // (syncs_.begin()) was answered on the model's connection: that
  // connection, or nullptr when none could answer (no connection yet, or it
  // broke).
  xcb_connection_t* answerSince(std::uint64_t begun);
  // `answered`: the round trip of a fresh reading is behind it already.
  bool refreshLocked(Freshness freshness, bool answered);
  // The model's connection, as readers outside the lock may use it.
  void publishLocked();
  void forgetLocked(xcb_window_t w);
  // Selects the events of windows not watched yet; the selections to check.
  std::vector<std::pair<xcb_window_t, xcb_void_cookie_t>> watchLocked(const std::vector<xcb_window_t>& windows);
  void forgetUnwatchedLocked(const std::vector<std::pair<xcb_window_t, xcb_void_cookie_t>>& selections);
  void run();

  const std::string displayName_;
  // The round trips of fresh readings, sent and awaited outside `lock_`.
  // XCB sends from any thread, but a request it sends after one of Xlib's
  // makes XCB hand Xlib's half of the connection back through Xlib, which
  // has no lock of its own here: the wire lock guards every use of the
  // Xlib side of the model's connection, and every XCB request sent without
  // `lock_`. Taken after `lock_`, never the other way round.
  SharedRoundTrips syncs_;
  std::mutex lock_;  // guards everything below, and the connection's use
  Display* display_ = nullptr;
  xcb_connection_t* connection_ = nullptr;
  std::uint64_t connections_ = 0;
  std::uint64_t readings_ = 0;
  std::atomic<std::uint64_t> roundTrips_{0};
  WindowPicture picture_;
  Marks marks_;
  std::optional<Layout> layout_;
  int randrEvents_ = -1;                          // the first RandR event code; -1 without RandR
  xcb_window_t settingsOwner_ = XCB_WINDOW_NONE;  // the settings daemon's window
  std::atomic<bool> exiting_{false};              // the process is exiting: no more requests
  // Windows whose events are selected: living ones only, each left by its
  // DestroyNotify, so an id found here always names the window selected.
  std::unordered_set<xcb_window_t> watched_;
  std::uint64_t generation_ = 0;  // counts the refreshes that changed the picture
  // Counts those that changed which windows the list of all holds, their
  // order, owners or kinds: a rename or a move leaves it.
  std::uint64_t kindsGeneration_ = 0;
  struct CachedScan {
    std::uint64_t generation = 0;
    std::shared_ptr<const X11WindowScan> scan;
  };
  CachedScan scans_[2];  // on-screen windows only, then all
  struct CachedProcesses {
    std::uint64_t generation = 0;
    bool built = false;
    pid_t activePid = 0;
    std::unordered_map<pid_t, std::shared_ptr<const X11ProcessWindows>> byPid;
  };
  CachedProcesses processes_;
  // The list of the present picture, made once per generation.
  const std::shared_ptr<const X11WindowScan>& scanLocked(bool viewableOnly);
  bool managerless_ = false;  // no manager's list: clients found by WM_STATE on every read
  // Clients whose frame was not found (gone, or nested too deep): asked
  // again at every reading that asks anything, as new ones are.
  std::vector<xcb_window_t> unframed_;
  int wake_ = -1;  // tells the thread to look at a new connection; set once
};

}  // namespace vellora::x11
