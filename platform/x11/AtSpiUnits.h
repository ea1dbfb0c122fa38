// Where an application's AT-SPI extents lie in X root pixels, the one unit
// every caller of the backend sees. Toolkits answer in their own units: GTK 4
// relative to the toplevel whatever coordinate type is asked for; GTK 3 and
// Qt in screen coordinates divided by their scale factor. Each toplevel is
// matched to the X window that shows it (its extents against the X
// geometry), which fixes its offset and scale. Pure functions over values;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

namespace vellora::x11 {

// How an application's toolkit reports extents, from its name and version
// (org.a11y.atspi.Application ToolkitName and Version).
struct Units {
  // Extents are relative to the element's toplevel (GTK 4), not the screen.
  bool toplevelRelative = false;
  // Unlabelled widgets are named after their class (GTK 4: "GtkBox",
  // "AdwTabBar"); such names are no label.
  bool classNames = false;
  // The factor found for this application once one of its windows was
  // matched (measured); 1 before.
  double scale = 1;
  bool measured = false;
};
Units unitsOf(const std::string& toolkitName, const std::string& toolkitVersion);

// A top-level X client window of the application's process.
struct XClient {
  std::uint32_t id = 0;
  int pid = 0;  // _NET_WM_PID; 0 when the window does not say
  Rect client;  // inside the border, root pixels
  Rect frame;   // as the window list reports it: with the manager's decorations, less a client-side shadow
  // _GTK_FRAME_EXTENTS (left, right, top, bottom): the shadow a client draws
  // inside its window.
  std::optional<std::vector<long>> shadow;
  std::string title;
  bool viewable = false;
  bool minimized = false;  // _NET_WM_STATE_HIDDEN
};

// One toplevel's conversion: root = offset + scale × reported.
struct Placement {
  Point offset;
  double scale = 1;
  std::uint32_t window = 0;  // the X client window
  Rect frame;                // that window's frame: the toplevel's own frame in root pixels
};

// The X client that shows an AT-SPI toplevel reported at `reported` with
// `title`, and how to convert its extents; none when no client fits. A
// client whose title differs is never taken for a toplevel-relative
// toolkit, whose reported position says nothing.
std::optional<Placement> place(const Units& units, const Rect& reported, const std::string& title,
                               const std::vector<XClient>& clients);

Rect toRoot(const Placement& placement, const Rect& reported);
// A root point in the application's own units (for GetAccessibleAtPoint).
Point toApplication(const Placement& placement, Point root);

// Whether a name is only a class name: one identifier made of two or more
// capitalised words ("GtkScrollbar", "EditorSourceView").
bool isClassName(const std::string& name);

}  // namespace vellora::x11
