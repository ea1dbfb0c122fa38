#include "platform/x11/X11CaptureLayers.h"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>

#include <set>

#include "platform/x11/XcbReplies.h"

namespace vellora::x11::capture {

namespace {

using xcbr::Reply;

pid_t serverPidOf(Display* d, Window w) {
  int event = 0, error = 0;
  if (!XResQueryExtension(d, &event, &error)) return 0;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  pid_t pid = 0;
  if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(count, values);
  }
  return pid > 0 ? pid : 0;
}

// What two properties say about a batch of windows: whether each carries
// WM_STATE, and its _NET_WM_PID (0 when absent). All requests go out before
// the first reply is read: one round trip for the batch.
struct Marks {
  std::vector<bool> managed;
  std::vector<pid_t> pid;
};
Marks marksOf(xcb_connection_t* c, const std::vector<xcb_window_t>& windows, const Atoms& atoms) {
  std::vector<xcb_get_property_cookie_t> state, pid;
  for (xcb_window_t w : windows) {
    state.push_back(xcb_get_property(c, 0, w, atoms[AtomId::wmState], XCB_GET_PROPERTY_TYPE_ANY, 0, 0));
    pid.push_back(xcb_get_property(c, 0, w, atoms[AtomId::netWmPid], XCB_ATOM_CARDINAL, 0, 1));
  }
  Marks marks{std::vector<bool>(windows.size()), std::vector<pid_t>(windows.size())};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Reply<xcb_get_property_reply_t> s(xcb_get_property_reply(c, state[i], nullptr));
    marks.managed[i] = s && s->type != XCB_NONE;
    Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(c, pid[i], nullptr));
    if (p && p->type == XCB_ATOM_CARDINAL && p->format == 32 && xcb_get_property_value_length(p.get()) == 4) {
      std::uint32_t value = *static_cast<std::uint32_t*>(xcb_get_property_value(p.get()));
      if (value > 0 && value < 0x7fffffff) marks.pid[i] = static_cast<pid_t>(value);
    }
  }
  return marks;
}

std::vector<std::vector<xcb_window_t>> childrenOf(xcb_connection_t* c, const std::vector<xcb_window_t>& windows) {
  std::vector<xcb_query_tree_cookie_t> cookies;
  for (xcb_window_t w : windows) cookies.push_back(xcb_query_tree(c, w));
  std::vector<std::vector<xcb_window_t>> out(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, cookies[i], nullptr));
    if (!tree) continue;
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    out[i].assign(children, children + xcb_query_tree_children_length(tree.get()));
  }
  return out;
}

}  // namespace

std::vector<Layer> layersOf(Display* d, const Rect& area, const Atoms& atoms) {
  std::vector<Layer> out;
  xcb_connection_t* c = XGetXCBConnection(d);
  const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
  std::vector<xcb_window_t> tops;
  if (auto found = childrenOf(c, {root}); !found.empty()) tops = std::move(found[0]);

  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
  std::vector<xcb_get_geometry_cookie_t> geometryCookies;
  for (xcb_window_t w : tops) {
    attributeCookies.push_back(xcb_get_window_attributes(c, w));
    geometryCookies.push_back(xcb_get_geometry(c, w));
  }
  std::vector<bool> overrideRedirect;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, attributeCookies[i], nullptr));
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometryCookies[i], nullptr));
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    Layer layer;
    layer.window = tops[i];
    layer.border = g->border_width;
    layer.outer = Rect{double(g->x), double(g->y), double(g->width + 2 * g->border_width),
                       double(g->height + 2 * g->border_width)};
    if (layer.outer.intersected(area).isEmpty()) continue;
    layer.depth = g->depth;
    layer.visual = nullptr;
    for (int s = 0; s < ScreenCount(d) && !layer.visual; ++s) {
      Screen* screen = ScreenOfDisplay(d, s);
      for (int k = 0; k < screen->ndepths && !layer.visual; ++k)
        for (int v = 0; v < screen->depths[k].nvisuals; ++v)
          if (screen->depths[k].visuals[v].visualid == a->visual) layer.visual = &screen->depths[k].visuals[v];
    }
    if (!layer.visual) continue;
    out.push_back(layer);
    overrideRedirect.push_back(a->override_redirect != 0);
  }

  std::vector<xcb_window_t> windows;
  for (const auto& l : out) windows.push_back(static_cast<xcb_window_t>(l.window));
  Marks marks = marksOf(c, windows, atoms);
  std::vector<std::size_t> framed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].client = out[i].window;
    out[i].pid = marks.pid[i];
    if (!overrideRedirect[i] && !marks.managed[i]) framed.push_back(i);
  }
  // Look inside the manager's frames, one level at a time for all of them.
  std::vector<xcb_window_t> level;
  for (std::size_t i : framed) level.push_back(windows[i]);
  std::vector<std::size_t> owner = framed;
  for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
    auto children = childrenOf(c, level);
    std::vector<xcb_window_t> next;
    std::vector<std::size_t> nextOwner;
    for (std::size_t k = 0; k < level.size(); ++k)
      for (xcb_window_t child : children[k]) {
        next.push_back(child);
        nextOwner.push_back(owner[k]);
      }
    Marks inside = marksOf(c, next, atoms);
    std::set<std::size_t> found;
    for (std::size_t k = 0; k < next.size(); ++k) {
      if (!inside.managed[k] || found.count(nextOwner[k])) continue;
      found.insert(nextOwner[k]);
      out[nextOwner[k]].client = next[k];
      out[nextOwner[k]].pid = inside.pid[k];
    }
    level.clear();
    owner.clear();
    for (std::size_t k = 0; k < next.size(); ++k)
      if (!found.count(nextOwner[k])) {
        level.push_back(next[k]);
        owner.push_back(nextOwner[k]);
      }
  }
  // The server knows the owner of a window that does not say.
  for (auto& l : out)
    if (l.pid == 0) l.pid = serverPidOf(d, l.client);
  return out;
}

}  // namespace vellora::x11::capture
