// The atoms the backend asks the X server about, in one table, interned
// once per connection (atoms are the server's and fixed for its life). Use
// from the thread that owns the connection.
#pragma once

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <array>
#include <cstddef>

namespace vellora::x11 {

enum class AtomId : std::size_t {
  netClientListStacking,
  netClientList,
  netActiveWindow,
  netWmPid,
  netWmName,
  utf8String,
  netWmWindowType,
  netWmState,
  netWmWindowOpacity,
  netFrameExtents,
  gtkFrameExtents,
  gtkApplicationId,
  wmState,
  typeDesktop,
  typeDock,
  typeToolbar,
  typeMenu,
  typeUtility,
  typeSplash,
  typeDialog,
  typeDropdownMenu,
  typePopupMenu,
  typeTooltip,
  typeNotification,
  typeCombo,
  typeDnd,
  typeNormal,
  stateAbove,
  stateBelow,
  stateHidden,
  rootPixmap,  // _XROOTPMAP_ID: the wallpaper
  netWorkArea,
  netCurrentDesktop,
  netDesktopGeometry,
  manager,  // MANAGER: a selection, such as the settings daemon's, has a new owner
  count
};

struct Atoms {
  std::array<xcb_atom_t, static_cast<std::size_t>(AtomId::count)> atom{};
  xcb_atom_t operator[](AtomId id) const { return atom[static_cast<std::size_t>(id)]; }
};

// The connection's atoms; every one is asked for in one round trip the
// first time. An atom the server could not intern stays None.
const Atoms& atomsOf(Display* display);

// Every atom of the table in one round trip, not kept: for a connection a
// reader keeps with its own state.
Atoms internAtoms(xcb_connection_t* c);

// The name of an atom of the table.
const char* atomName(AtomId id);

}  // namespace vellora::x11
