#include "platform/x11/X11Atoms.h"

#include <X11/Xlib-xcb.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/x11/XcbReplies.h"

namespace vellora::x11 {

namespace {

constexpr std::size_t atomCount = static_cast<std::size_t>(AtomId::count);

constexpr const char* atomNames[atomCount] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS",
    "_GTK_APPLICATION_ID",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_BELOW",
    "_NET_WM_STATE_HIDDEN",
    "_XROOTPMAP_ID",
    "_NET_WORKAREA",
    "_NET_CURRENT_DESKTOP",
    "_NET_DESKTOP_GEOMETRY",
    "MANAGER",
};

}  // namespace

const char* atomName(AtomId id) { return atomNames[static_cast<std::size_t>(id)]; }

Atoms internAtoms(xcb_connection_t* c) {
  std::array<xcb_intern_atom_cookie_t, atomCount> cookies{};
  for (std::size_t i = 0; i < atomCount; ++i)
    cookies[i] =
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::char_traits<char>::length(atomNames[i])), atomNames[i]);
  Atoms atoms;
  for (std::size_t i = 0; i < atomCount; ++i)
    if (auto r = xcbr::answer(xcb_intern_atom_reply, c, cookies[i])) atoms.atom[i] = r->atom;
  return atoms;
}

const Atoms& atomsOf(Display* display) {
  thread_local std::unordered_map<Display*, Atoms> cache;
  auto it = cache.find(display);
  if (it != cache.end()) return it->second;
  return cache.emplace(display, internAtoms(XGetXCBConnection(display))).first->second;
}

}  // namespace vellora::x11
