// The window model's side that follows the server: the events it drains
// become "ask again" marks, and a reading asks what they marked, looking at
// the picture's other windows only when the set of windows it holds
// changed.
#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>

#include "platform/x11/X11WindowModel.h"
#include "platform/x11/XcbReplies.h"

namespace vellora::x11 {
namespace {

using A = AtomId;
using xcbr::answer;

}  // namespace

void X11WindowModel::drainLocked() {
  if (!connection_) return;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
    noteLocked(event);
    std::free(event);
  }
}

void X11WindowModel::markWindowLocked(xcb_window_t w, unsigned parts) {
  if (picture_.facts.count(w)) marks_.facts[w] |= parts;
}

void X11WindowModel::markClientsOfLocked(xcb_window_t topLevel, unsigned parts) {
  for (const auto& [client, frame] : picture_.frameOf)
    if (frame == topLevel) markWindowLocked(client, parts);
}

void X11WindowModel::noteLocked(const xcb_generic_event_t* event) {
  const xcb_window_t root = picture_.root;
  switch (event->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
      marks_.topLevels = true;
      break;
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == settingsOwner_) marks_.layout = true;
      forgetLocked(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
      marks_.topLevels = marks_.root = true;
      break;
    case XCB_MAP_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_map_notify_event_t*>(event);
      markWindowLocked(e->window, placement);
      markClientsOfLocked(e->window, placement);
      break;
    }
    case XCB_UNMAP_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(event);
      markWindowLocked(e->window, placement);
      markClientsOfLocked(e->window, placement);
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      marks_.frames.insert(e->window);
      markWindowLocked(e->window, placement);
      marks_.topLevels = true;
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      // A window that only changed its place in the stack is where the
      // picture has it: nothing of it or of the clients it frames is asked
      // again. (A manager's synthetic notice speaks of root coordinates.)
      const WindowFacts* f = picture_.find(e->window);
      const bool moved = (event->response_type & 0x80) || !f || f->x != e->x || f->y != e->y || f->width != e->width ||
                         f->height != e->height || f->border != e->border_width ||
                         f->overrideRedirect != bool(e->override_redirect);
      if (moved) markWindowLocked(e->window, placement);
      if (e->event == root) {
        marks_.topLevels = true;
        // A top-level window that moved took the clients it frames along.
        if (moved) markClientsOfLocked(e->window, placement);
      }
      break;
    }
    case XCB_GRAVITY_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_gravity_notify_event_t*>(event);
      markWindowLocked(e->window, placement);
      markClientsOfLocked(e->window, placement);
      break;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (e->window == root) {
        const auto& atoms = picture_.atoms;
        if (e->atom == atoms[A::netClientListStacking] || e->atom == atoms[A::netClientList] ||
            e->atom == atoms[A::netActiveWindow])
          marks_.root = true;
        if (e->atom == atoms[A::netWorkArea] || e->atom == atoms[A::netCurrentDesktop] ||
            e->atom == atoms[A::netDesktopGeometry])
          marks_.layout = true;
      } else {
        if (e->window == settingsOwner_) marks_.layout = true;
        if (isFactProperty(picture_.atoms, e->atom)) markWindowLocked(e->window, properties);
      }
      break;
    }
    case XCB_CLIENT_MESSAGE:
      if (reinterpret_cast<const xcb_client_message_event_t*>(event)->type == picture_.atoms[A::manager])
        marks_.layout = true;
      break;
    default: {
      const int type = event->response_type & 0x7f;
      if (randrEvents_ >= 0 && type >= randrEvents_ && type < randrEvents_ + RRNumberEvents) marks_.layout = true;
      break;  // errors of requests whose windows went away, and the rest
    }
  }
}

void X11WindowModel::forgetLocked(xcb_window_t w) {
  // The windows the picture holds are counted again at the next reading.
  if (picture_.facts.count(w) || picture_.frameOf.count(w)) marks_.members = true;
  picture_.facts.erase(w);
  picture_.frameOf.erase(w);
  marks_.facts.erase(w);
  marks_.frames.erase(w);
  watched_.erase(w);
}

std::vector<std::pair<xcb_window_t, xcb_void_cookie_t>> X11WindowModel::watchLocked(
    const std::vector<xcb_window_t>& windows) {
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  std::vector<std::pair<xcb_window_t, xcb_void_cookie_t>> selections;
  for (xcb_window_t w : windows)
    if (watched_.insert(w).second)
      selections.emplace_back(w, xcb_change_window_attributes_checked(connection_, w, XCB_CW_EVENT_MASK, &events));
  return selections;
}

void X11WindowModel::forgetUnwatchedLocked(const std::vector<std::pair<xcb_window_t, xcb_void_cookie_t>>& selections) {
  // A window already gone when its events were selected never tells of its
  // end, and the server hands its id to a window made later (a client that
  // connects after another left gets the same ids): kept, that id would hold
  // the gone window's facts, unwatched, for as long as the new window lives.
  // Forgotten, the window that comes to bear it is taken in as new, watched
  // and read whole; it announces itself by its creation on the root or by
  // the manager's list. The answers were read already: no round trip here.
  for (const auto& [w, cookie] : selections)
    if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
      std::free(error);
      forgetLocked(w);
    }
}

bool X11WindowModel::pendingLocked() const {
  return marks_.root || marks_.topLevels || marks_.members || !marks_.facts.empty() || !marks_.frames.empty();
}

namespace {

// Whether two lists hold the same windows, in whatever order: a restack
// changes neither the windows the picture holds nor their frames.
bool sameWindows(const std::vector<xcb_window_t>& a, const std::vector<xcb_window_t>& b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  std::vector<xcb_window_t> x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace

bool X11WindowModel::refreshLocked(Freshness freshness, bool answered) {
  xcb_connection_t* c = connection_;
  // What has arrived is all a follower needs; while it changed nothing, no
  // request goes out. (Without a manager, the search for clients waits for
  // a reader that asks.) What it marked is asked below, and those answers
  // are as fresh as they come: no round trip before them.
  if (freshness == Freshness::received && picture_.connected) {
    drainLocked();
    if (!pendingLocked()) return true;
  }
  // One round trip: every event the server sent before it is in, and then
  // read.
  if (freshness == Freshness::asked && !answered) {
    ++roundTrips_;
    if (!answer(xcb_get_input_focus_reply, c, xcb_get_input_focus(c))) return false;
  }
  drainLocked();
  WindowPicture& p = picture_;
  const auto& atoms = p.atoms;

  const bool askRoot = marks_.root || managerless_, askTree = marks_.topLevels;
  // Nothing changed since the last reader: the picture stands as it is.
  if (p.connected && !askRoot && !pendingLocked()) return true;
  // The cost of what follows is that of the windows the events marked: the
  // picture's other windows are looked at only when the set of windows it
  // holds changed.
  bool changed = !p.connected;
  bool membership = !p.connected || marks_.members;
  marks_.root = marks_.topLevels = marks_.members = false;
  // What changed of windows already known goes out with the questions
  // about the root: mostly nothing is asked after them, and the two are
  // answered in one round trip.
  std::vector<FactRequest> known;
  known.reserve(marks_.facts.size());
  for (auto& [w, parts] : marks_.facts)
    if (parts && p.facts.count(w)) known.push_back({w, nullptr, parts});
  marks_.facts.clear();
  AskedFacts early = askFacts(c, atoms, p.root, std::move(known));
  xcb_get_property_cookie_t stackingCookie{}, listCookie{}, activeCookie{};
  xcb_query_tree_cookie_t treeCookie{};
  if (askRoot) {
    stackingCookie = xcb_get_property(c, 0, p.root, atoms[A::netClientListStacking], XCB_ATOM_WINDOW, 0, 65536);
    listCookie = xcb_get_property(c, 0, p.root, atoms[A::netClientList], XCB_ATOM_WINDOW, 0, 65536);
    activeCookie = xcb_get_property(c, 0, p.root, atoms[A::netActiveWindow], XCB_ATOM_WINDOW, 0, 1);
  }
  if (askTree) treeCookie = xcb_query_tree(c, p.root);
  if (askTree) {
    std::vector<xcb_window_t> tops;
    if (auto r = answer(xcb_query_tree_reply, c, treeCookie)) {
      auto* list = xcb_query_tree_children(r.get());
      tops.assign(list, list + xcb_query_tree_children_length(r.get()));
    }
    if (tops != p.topLevels) {
      changed = true;
      membership = membership || !sameWindows(tops, p.topLevels);
      p.topLevels = std::move(tops);
    }
  }
  if (askRoot) {
    auto stacking = managerList(c, stackingCookie);
    auto listed = managerList(c, listCookie);
    auto active = managerList(c, activeCookie);
    const xcb_window_t activeNow = active && !active->empty() ? (*active)[0] : 0;
    std::vector<xcb_window_t> stackingNow = stacking.value_or(std::vector<xcb_window_t>{});
    std::vector<xcb_window_t> clientsNow =
        !stackingNow.empty() ? stackingNow : listed.value_or(std::vector<xcb_window_t>{});
    // Without a manager's list nothing announces a new client: the clients
    // are looked for on every read until a manager runs. A manager's empty
    // list announces them like any other.
    managerless_ = !stacking && !listed;
    if (managerless_) clientsNow = clientsWithoutManager(c, p.topLevels, atoms);
    if (activeNow != p.active || stackingNow != p.stacking) changed = true;
    p.active = activeNow;
    p.stacking = std::move(stackingNow);
    if (clientsNow != p.clients) {
      changed = true;
      membership = membership || !sameWindows(clientsNow, p.clients);
      p.clients = std::move(clientsNow);
    }
  }
  if (xcb_connection_has_error(c)) return false;

  std::vector<std::pair<xcb_window_t, xcb_void_cookie_t>> selections;
  std::vector<xcb_window_t> unframed;
  if (membership) {
    changed = true;
    // The windows the picture holds: the root's children and the clients.
    std::unordered_set<xcb_window_t> wanted(p.topLevels.begin(), p.topLevels.end());
    wanted.insert(p.clients.begin(), p.clients.end());
    for (auto it = p.facts.begin(); it != p.facts.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      marks_.facts.erase(it->first);
      p.frameOf.erase(it->first);
      it = p.facts.erase(it);
    }
    std::vector<xcb_window_t> fresh;
    for (xcb_window_t w : wanted)
      if (!p.facts.count(w)) fresh.push_back(w);
    // Watched before they are first read, so no change after that reading
    // goes unseen.
    selections = watchLocked(fresh);
    for (xcb_window_t w : fresh) {
      p.facts[w];
      marks_.facts[w] = placement | properties;
    }
    // Frames: asked again for new clients, for those reparented, for those
    // whose frame left the root, and for those whose frame was not found.
    for (xcb_window_t client : p.clients) {
      auto it = p.frameOf.find(client);
      if (it == p.frameOf.end() || it->second == XCB_WINDOW_NONE || marks_.frames.count(client) ||
          !wanted.count(it->second))
        unframed.push_back(client);
    }
    for (auto it = p.frameOf.begin(); it != p.frameOf.end();) {
      if (wanted.count(it->first))
        ++it;
      else
        it = p.frameOf.erase(it);
    }
  } else {
    // The same windows as before, so every frame is still a top-level one:
    // only the clients reparented and those whose frame was not found are
    // asked again.
    for (xcb_window_t client : marks_.frames)
      if (std::find(p.clients.begin(), p.clients.end(), client) != p.clients.end()) unframed.push_back(client);
    for (xcb_window_t client : unframed_)
      if (!marks_.frames.count(client) && p.facts.count(client)) unframed.push_back(client);
  }
  marks_.frames.clear();
  if (!unframed.empty()) {
    auto tops = topLevelsOf(c, p.root, unframed, p.topLevels);
    unframed_.clear();
    for (std::size_t i = 0; i < unframed.size(); ++i) {
      auto [at, added] = p.frameOf.try_emplace(unframed[i], tops[i]);
      if (added || at->second != tops[i]) changed = true;
      at->second = tops[i];
    }
  }
  if (membership) {
    unframed_.clear();
    for (const auto& [client, frame] : p.frameOf)
      if (frame == XCB_WINDOW_NONE) unframed_.push_back(client);
  } else if (!unframed.empty()) {
    for (xcb_window_t client : unframed)
      if (p.frameOf[client] == XCB_WINDOW_NONE) unframed_.push_back(client);
  }

  // The windows new to the picture.
  std::vector<FactRequest> added;
  added.reserve(marks_.facts.size());
  for (auto& [w, parts] : marks_.facts)
    if (parts) added.push_back({w, nullptr, parts});
  marks_.facts.clear();
  AskedFacts late = askFacts(c, atoms, p.root, std::move(added));
  // Where the answers go, now that no window is added to the picture any
  // more; those of a window the picture let go meanwhile go nowhere. What
  // the windows already known said before is kept to tell whether they
  // changed.
  WindowFacts gone;
  std::vector<WindowFacts> before;
  before.reserve(early.requests.size());
  for (AskedFacts* batch : {&early, &late})
    for (FactRequest& r : batch->requests) {
      auto it = p.facts.find(r.window);
      r.facts = it != p.facts.end() ? &it->second : &gone;
      if (batch == &early) before.push_back(*r.facts);
    }
  if (!early.requests.empty() || !late.requests.empty()) ++roundTrips_;
  takeFacts(display_, c, atoms, early, &syncs_.wire());
  takeFacts(display_, c, atoms, late, &syncs_.wire());
  if (xcb_connection_has_error(c)) return false;
  if (!late.requests.empty()) changed = true;
  // A window renamed or moved changes the lists, not which windows they hold
  // nor what kind each is.
  bool kinds = changed;
  for (std::size_t i = 0; i < early.requests.size() && !kinds; ++i) {
    const WindowFacts* now = early.requests[i].facts;
    if (now == &gone || *now == before[i]) continue;
    changed = true;
    kinds = !now->sameKind(before[i]);
  }
  forgetUnwatchedLocked(selections);
  p.connected = true;
  // The lists handed out stand while nothing in the picture changed.
  if (changed) ++generation_;
  if (kinds) ++kindsGeneration_;
  // Events that came in with the answers are noted for the next reader.
  drainLocked();
  return true;
}

}  // namespace vellora::x11
