// The X server's side of the accessibility backend: the top-level client
// windows and where each is, whose window is at a point, which one is
// active, and activating one. X is the source of truth for what the person
// sees; AT-SPI toplevels are matched against it, and applications without
// accessibility are driven by it alone. The windows are the display's window
// model's (X11WindowModel), read fresh on each call; the calling thread's
// Display answers the rest. X errors are trapped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Accessibility.h"
#include "platform/x11/AtSpiUnits.h"

typedef struct _XDisplay Display;

namespace vellora::x11 {

// Managed client windows (_NET_CLIENT_LIST_STACKING), topmost first.
std::vector<XClient> clientsTopFirst(Display* d);
std::optional<XClient> clientById(Display* d, std::uint32_t window);

// The topmost viewable window at a point (root pixels), looking through
// window-manager frames and unmanaged popups (menus) alike, and past windows
// that let the pointer through there (the server's own answer when the
// pointer is on that pixel): the process that owns it and the window that
// names that process.
struct PointOwner {
  pid_t pid = 0;
  std::uint32_t window = 0;
};
std::optional<PointOwner> ownerAt(Display* d, double x, double y);

// The root window's area.
std::optional<Rect> rootBounds(Display* d);

// _NET_ACTIVE_WINDOW, or none.
std::optional<std::uint32_t> activeWindow(Display* d);

// Asks the window manager to activate the window (EWMH, as a pager does)
// and raises it.
void activate(Display* d, std::uint32_t window);

// Elements of an application that is not on the accessibility bus, made of
// its X windows, so that it is driven behind the same checks: the
// application answers "AXWindows", "AXFocusedWindow" (the active window if
// it is one of its own, else its topmost shown one) and "AXFrontmost"; a
// window answers its role, title, frame, "AXMinimized", "AXWindow" and
// "AXParent". Such an application exposes no tree below its windows.
namespace xelement {
inline constexpr const char* service = "x11";
Element application(pid_t pid);
Element window(std::uint32_t id);
bool is(const Element& element);
std::optional<pid_t> applicationPid(const Element& element);
std::optional<std::uint32_t> windowId(const Element& element);
}  // namespace xelement

AxRead xAttribute(Display* d, const Element& element, const std::string& attribute);
// The process of an X element: the application's, or the window's
// _NET_WM_PID.
std::optional<pid_t> xPid(Display* d, const Element& element);

}  // namespace vellora::x11
