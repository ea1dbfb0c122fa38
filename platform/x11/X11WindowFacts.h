// What the X server says about the windows, as the window list needs it, and
// the one reading of those facts: which client a frame holds, each window's
// layer, the front-to-back order. The window model keeps these facts between
// reads; a full scan fetches them all afresh. Both compose the list here, so
// they cannot disagree. Fetches run on the caller's connection; every query
// of a batch is sent before the first answer is read.
//
// Layers, from _NET_WM_WINDOW_TYPE (first known type wins), then
// _NET_WM_STATE, then override-redirect:
//   normal, dialog, splash, no type ..... 0    (ordinary application windows,
//                                              also when kept above the others)
//   _NET_WM_STATE_BELOW on a layer-0 window -1
//   toolbar, menu (torn off) ............ 3    (floating panels)
//   utility ............................. 19   (utility panels)
//   dock ................................ 20
//   notification ........................ 25   (status)
//   dropdown menu, popup menu, combo .... 101  (pop-up menus)
//   tooltip ............................. 200  (help)
//   dnd ................................. 500  (dragging)
//   override-redirect, still at 0 ....... 102  (overlay)
//   desktop ............................. not listed
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Geometry.h"
#include "platform/x11/X11Atoms.h"
#include "platform/x11/X11WindowServer.h"

typedef struct _XDisplay Display;

namespace vellora::x11 {

// One window as the server answered; `exists` false until the first answer
// (or once the window is gone).
struct WindowFacts {
  bool exists = false;
  std::uint8_t mapState = 0;
  bool inputOnly = false;
  bool overrideRedirect = false;
  std::int16_t x = 0, y = 0;  // in the parent (the root for a top-level window)
  std::uint16_t width = 0, height = 0, border = 0;
  std::uint8_t depth = 0;
  xcb_visualid_t visual = 0;
  std::int16_t rootX = 0, rootY = 0;  // the inside's top-left corner on the root
  std::vector<std::uint32_t> types, states, frame, shadow, opacity, pid;
  std::optional<std::string> netName, legacyName, plainName;  // plainName: WM_NAME as STRING
  std::string instanceName, className, gtkApplicationId;
  bool hasWmState = false;
  pid_t serverPid = 0;  // the X server's word on the owner, read once
  bool serverPidRead = false;

  bool operator==(const WindowFacts&) const = default;
  // The same as far as the list of all windows tells which windows it holds,
  // whose they are and of which kind (X11ProcessWindows): titles, places,
  // states and decorations aside.
  bool sameKind(const WindowFacts& o) const {
    return exists == o.exists && mapState == o.mapState && inputOnly == o.inputOnly &&
           overrideRedirect == o.overrideRedirect && types == o.types && netPid() == o.netPid() &&
           serverPid == o.serverPid && instanceName == o.instanceName && className == o.className &&
           gtkApplicationId == o.gtkApplicationId;
  }

  bool viewable() const { return mapState == XCB_MAP_STATE_VIEWABLE; }
  pid_t netPid() const { return !pid.empty() && pid[0] > 0 && pid[0] < 0x7fffffff ? static_cast<pid_t>(pid[0]) : 0; }
  bool has(xcb_atom_t state) const;
  // Inside the border on the root, and as the window list reports it: with
  // the manager's decorations, less a shadow the client draws itself.
  Rect inside() const;
  Rect framed() const;
};

// What one fetch asks about a window.
enum FactPart : unsigned { placement = 1, properties = 2 };

struct FactRequest {
  xcb_window_t window;
  WindowFacts* facts;
  unsigned parts;
};

// Asks the named parts of every window in one pipelined batch. Windows that
// went away come back with `exists` false. `display` (the connection's Xlib
// side) converts legacy titles and asks the X server for owners that do not
// say their process; its errors are trapped. `xlib`, when given, is held
// around each use of it: the lock of a connection whose XCB side other
// threads send on.
void fetchFacts(Display* display, xcb_connection_t* c, const Atoms& atoms, xcb_window_t root,
                const std::vector<FactRequest>& requests, std::mutex* xlib = nullptr);

// The same in two steps, for a batch that goes out beside other questions:
// askFacts sends it (the requests' `facts` are not used yet), takeFacts
// reads the answers into them, which by then must name where each goes.
struct AskedFacts {
  struct Cookies {
    xcb_get_window_attributes_cookie_t attributes{};
    xcb_get_geometry_cookie_t geometry{};
    xcb_translate_coordinates_cookie_t position{};
    xcb_get_property_cookie_t type{}, state{}, frame{}, shadow{}, netName{}, name{}, opacity{}, pid{}, wmClass{},
        gtkId{}, wmState{};
  };
  std::vector<FactRequest> requests;
  std::vector<Cookies> cookies;
};
AskedFacts askFacts(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root, std::vector<FactRequest> requests);
void takeFacts(Display* display, xcb_connection_t* c, const Atoms& atoms, const AskedFacts& asked,
               std::mutex* xlib = nullptr);

// Whether a change of this property of a window changes the facts read of
// it (the manager's and the toolkits' bookkeeping, like _NET_WM_USER_TIME,
// does not).
bool isFactProperty(const Atoms& atoms, xcb_atom_t property);

// The windows as a whole at one moment.
struct WindowPicture {
  bool connected = false;
  xcb_window_t root = 0;
  Rect screen;
  std::vector<xcb_window_t> topLevels;  // the root's children, bottom to top
  std::vector<xcb_window_t> stacking;   // _NET_CLIENT_LIST_STACKING, bottom to top
  std::vector<xcb_window_t> clients;    // the managed clients, bottom to top
  xcb_window_t active = 0;              // _NET_ACTIVE_WINDOW
  std::unordered_map<xcb_window_t, WindowFacts> facts;
  // The top-level window each client sits in: its frame, or itself. The only
  // answer to "which client does this frame hold".
  std::unordered_map<xcb_window_t, xcb_window_t> frameOf;
  Atoms atoms;

  const WindowFacts* find(xcb_window_t w) const;
  // The client a top-level window shows: the managed client it frames, or
  // the window itself when it is an override-redirect one or a client.
  std::optional<xcb_window_t> clientIn(xcb_window_t topLevel) const;
  // The window list (see X11WindowServer::scan).
  X11WindowScan scan(bool viewableOnly) const;

  // What a picture of the screen is made of: the viewable drawn top-level
  // windows touching `area`, bottom to top, each with the client it shows
  // (itself when it frames none) and that client's process.
  struct Layer {
    xcb_window_t window = 0, client = 0;
    pid_t pid = 0;
    std::uint16_t border = 0;
    Rect outer;  // border included, root coordinates
    std::uint8_t depth = 0;
    xcb_visualid_t visual = 0;
    bool overrideRedirect = false;
  };
  std::vector<Layer> layersIn(const Rect& area) const;
};

// A window list the manager publishes on the root (_NET_CLIENT_LIST and
// its stacking order); nullopt when the root has no such list, as when no
// manager runs, and empty while a manager manages no window.
std::optional<std::vector<xcb_window_t>> managerList(xcb_connection_t* c, xcb_get_property_cookie_t cookie);

// The clients a full reading finds where no manager publishes a list: the
// top-level windows, or their direct children, that carry WM_STATE.
std::vector<xcb_window_t> clientsWithoutManager(xcb_connection_t* c, const std::vector<xcb_window_t>& topLevels,
                                                const Atoms& atoms);

// Walks each window up to its top-level ancestor, one pipelined round per
// level; NONE for a window that is gone.
std::vector<xcb_window_t> topLevelsOf(xcb_connection_t* c, xcb_window_t root, const std::vector<xcb_window_t>& windows,
                                      const std::vector<xcb_window_t>& topLevels);

// Every fact afresh on the given connection: what the model is compared with,
// and what answers when the model has no connection.
WindowPicture fullPicture(Display* display);

}  // namespace vellora::x11
