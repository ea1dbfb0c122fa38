#include "platform/x11/X11Typing.h"

#include "platform/x11/X11KeyCodes.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11Events.h"
#include "platform/x11/X11KeyLedger.h"

namespace vellora::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the focused client may take to answer a ping before typing
// stops and says it is not responding; a client that never answers pings
// gets this pause instead. A busy machine was seen to keep a GTK client from
// answering within half a second, so the wait is long. A client that let a
// ping go unanswered and still holds keys is asked again only briefly, so
// that later texts into other applications do not wait for it in full.
constexpr auto pingTimeout = std::chrono::milliseconds(3000);
constexpr auto silentPingTimeout = std::chrono::milliseconds(50);
constexpr auto unansweredPause = std::chrono::milliseconds(50);
// LibreOffice's X11 plugin takes a release followed by a press of the same
// key with the same server time for autorepeat and drops the pair, so a
// doubled letter gets its second press this much later, by the server's
// own clock (an XTest delay), and no other key waits.
constexpr unsigned long repeatedKeyDelayMilliseconds = 1;

// The keysyms of one text event's UTF-16, each with the units before its
// character; unpaired surrogates and characters that type nothing are left
// out.
struct TextKeys {
  std::vector<KeySym> keysyms;
  std::vector<std::size_t> unitsBefore;
};

TextKeys keysymsOf(const std::u16string& units) {
  TextKeys out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::size_t at = i;
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (auto keysym = X11Events::keysymOfCharacter(c)) {
      out.keysyms.push_back(*keysym);
      out.unitsBefore.push_back(at);
    }
  }
  return out;
}

}  // namespace

bool waitForEvent(Display* d, Bool (*matches)(Display*, XEvent*, XPointer), XPointer data,
                  SteadyClock::time_point deadline) {
  for (;;) {
    XEvent event;
    if (XCheckIfEvent(d, &event, matches, data)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50))) > 0) XEventsQueued(d, QueuedAfterReading);
  }
}

struct X11Typing::State {
  // The keyboard map as read at the start of a text, and the spare
  // keycodes mapped for it.
  bool mapLoaded = false;
  int minKeycode = 0;
  int maxKeycode = 0;
  int perKeycode = 0;
  std::vector<KeySym> map;
  std::vector<KeyCode> spare;
  bool contiguous = false;  // spare is one run of neighbouring keycodes
  // The keyboard's XKB map, when the server has XKB: one request then
  // rewrites any set of spare keycodes, however scattered. The spare
  // keycodes' own entries are kept to put back exactly.
  XkbDescPtr xkb = nullptr;
  struct SpareEntry {
    unsigned char groupInfo = 0;
    unsigned char width = 0;
    unsigned char types[XkbNumKbdGroups] = {};
    std::vector<KeySym> syms;
  };
  std::map<KeyCode, SpareEntry> spareEntries;
  std::size_t mapChanges = 0;
  std::map<KeyCode, KeySym> assigned;
  std::map<KeySym, KeyCode> byKeysym;
  std::list<KeyCode> recent;  // least recently used first
  // Mapped keycodes pressed since the client they went to (None: one that
  // takes no pings) last confirmed it had read everything: their mapping
  // must stay until it does.
  std::map<KeyCode, std::set<Window>> dirty;
  // Clients that let a ping go unanswered while they held keys.
  std::set<Window> silent;
  // The key released last, while nothing else was posted after it.
  KeyCode lastReleased = 0;

  // The combination whose key is down, to release what was pressed for it.
  struct Held {
    std::uint16_t code;
    KeyCode key;
    std::vector<KeyCode> modifiers;
  };
  std::optional<Held> held;
  std::uint64_t pingSerial = 0;
  std::int64_t userData = 0;
  // The client that let this text's ping go: the end of the text asks it
  // again only briefly.
  Window stalled = None;

  KeySym symAt(int keycode, int index) const {
    if (keycode < minKeycode || keycode > maxKeycode || index >= perKeycode) return NoSymbol;
    return map[static_cast<std::size_t>((keycode - minKeycode) * perKeycode + index)];
  }
};

// Everything that talks to the server, over the state of one X11Typing.
class TypingWire {
 public:
  TypingWire(X11Typing::State& s, Display* d) : s_(s), d_(d), userData_(s.userData) {}

  void loadMap() {
    if (s_.mapLoaded) return;
    XDisplayKeycodes(d_, &s_.minKeycode, &s_.maxKeycode);
    int per = 0;
    int count = s_.maxKeycode - s_.minKeycode + 1;
    KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(s_.minKeycode), count, &per);
    s_.map.clear();
    s_.spare.clear();
    s_.perKeycode = syms ? per : 0;
    if (syms) s_.map.assign(syms, syms + static_cast<std::ptrdiff_t>(count) * per);
    if (syms) XFree(syms);
    std::set<int> modifierKeys;
    if (XModifierKeymap* mods = XGetModifierMapping(d_)) {
      for (int i = 0; i < 8 * mods->max_keypermod; ++i)
        if (mods->modifiermap[i]) modifierKeys.insert(mods->modifiermap[i]);
      XFreeModifiermap(mods);
    }
    for (int k = s_.minKeycode; k <= s_.maxKeycode; ++k) {
      bool empty = true;
      for (int i = 0; i < s_.perKeycode && empty; ++i) empty = s_.symAt(k, i) == NoSymbol;
      // Keycodes still mapped for an earlier text stay ours.
      if ((empty || s_.assigned.count(static_cast<KeyCode>(k))) && !modifierKeys.count(k))
        s_.spare.push_back(static_cast<KeyCode>(k));
    }
    // Every map change makes every client reload its keyboard map (a window
    // manager may reopen its input method for it, at tens of milliseconds
    // each), so a chunk's changes go out as one request: through XKB over
    // all the spare keycodes, else over one run of neighbouring ones (the
    // longest, when it holds a chunk's worth).
    loadXkb();
    if (s_.xkb) {
      s_.contiguous = false;
      s_.recent.assign(s_.spare.begin(), s_.spare.end());
      s_.mapLoaded = true;
      return;
    }
    std::size_t bestStart = 0, bestLength = 0;
    for (std::size_t i = 0; i < s_.spare.size();) {
      std::size_t j = i + 1;
      while (j < s_.spare.size() && s_.spare[j] == s_.spare[j - 1] + 1) ++j;
      if (j - i > bestLength) bestStart = i, bestLength = j - i;
      i = j;
    }
    s_.contiguous = bestLength >= 16 || bestLength == s_.spare.size();
    if (s_.contiguous)
      s_.spare = std::vector<KeyCode>(s_.spare.begin() + static_cast<std::ptrdiff_t>(bestStart),
                                      s_.spare.begin() + static_cast<std::ptrdiff_t>(bestStart + bestLength));
    s_.recent.assign(s_.spare.begin(), s_.spare.end());
    s_.mapLoaded = true;
  }

  void loadXkb() {
    if (s_.xkb) XkbFreeKeyboard(s_.xkb, 0, True);
    s_.xkb = nullptr;
    // What keycodes still mapped for an earlier text had before them is what
    // they get back, not what they hold now.
    std::map<KeyCode, X11Typing::State::SpareEntry> earlier;
    for (const auto& entry : s_.spareEntries)
      if (s_.assigned.count(entry.first)) earlier.insert(entry);
    s_.spareEntries.clear();
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d_, &opcode, &event, &error, &major, &minor)) return;
    XkbDescPtr xkb = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb || !xkb->map || !xkb->map->key_sym_map || xkb->map->num_types <= XkbOneLevelIndex) {
      if (xkb) XkbFreeKeyboard(xkb, 0, True);
      return;
    }
    for (KeyCode k : s_.spare) {
      if (k < xkb->min_key_code || k > xkb->max_key_code) {
        XkbFreeKeyboard(xkb, 0, True);
        return;
      }
      X11Typing::State::SpareEntry entry;
      const XkbSymMapRec& m = xkb->map->key_sym_map[k];
      entry.groupInfo = m.group_info;
      entry.width = m.width;
      std::copy(std::begin(m.kt_index), std::end(m.kt_index), std::begin(entry.types));
      KeySym* syms = XkbKeySymsPtr(xkb, k);
      entry.syms.assign(syms, syms + XkbKeyNumSyms(xkb, k));
      s_.spareEntries[k] = std::move(entry);
    }
    for (auto& entry : earlier) s_.spareEntries[entry.first] = std::move(entry.second);
    s_.xkb = xkb;
  }

  // One keysym on every level of one group, so no modifier or locked group
  // changes what the key types.
  bool setXkbKey(KeyCode k, KeySym keysym) {
    KeySym* syms = XkbResizeKeySyms(s_.xkb, k, 1);
    if (!syms) return false;
    syms[0] = keysym;
    XkbSymMapRec& m = s_.xkb->map->key_sym_map[k];
    m.kt_index[0] = XkbOneLevelIndex;
    m.group_info = XkbSetNumGroups(m.group_info, 1);
    m.width = 1;
    return true;
  }

  void putBackXkbKey(KeyCode k) {
    const auto& entry = s_.spareEntries[k];
    XkbSymMapRec& m = s_.xkb->map->key_sym_map[k];
    if (!entry.syms.empty()) {
      KeySym* syms = XkbResizeKeySyms(s_.xkb, k, static_cast<int>(entry.syms.size()));
      if (syms) std::copy(entry.syms.begin(), entry.syms.end(), syms);
    }
    m.group_info = entry.groupInfo;
    m.width = entry.width;
    std::copy(std::begin(entry.types), std::end(entry.types), std::begin(m.kt_index));
  }

  // One SetMap request over the keycodes from the lowest to the highest
  // given; the keys between go out as the server already has them.
  void sendXkbKeys(KeyCode lowest, KeyCode highest) {
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = lowest;
    changes.num_key_syms = static_cast<unsigned char>(highest - lowest + 1);
    XkbChangeMap(d_, s_.xkb, &changes);
    ++s_.mapChanges;
  }

  void touch(KeyCode k) {
    s_.recent.remove(k);
    s_.recent.push_back(k);
  }

  // The key that gives a keysym without a modifier, else with Shift.
  std::optional<std::pair<KeyCode, bool>> findKey(KeySym keysym) {
    for (int index = 0; index < 2; ++index)
      for (int k = s_.minKeycode; k <= s_.maxKeycode; ++k)
        if (s_.symAt(k, index) == keysym) return std::pair{static_cast<KeyCode>(k), index == 1};
    return std::nullopt;
  }

  // Maps the keysyms onto spare keycodes, reusing mappings already there;
  // the keycodes come back in the keysyms' order. Stops early (fewer
  // keycodes than keysyms) when the next one would need a keycode already
  // used in this call or pressed since the last ping; the caller presses
  // what it got, pings and asks again.
  std::vector<KeyCode> mapForTyping(const std::vector<KeySym>& keysyms) {
    std::vector<KeyCode> out;
    std::set<KeyCode> used;
    std::map<KeyCode, KeySym> changes;
    for (KeySym keysym : keysyms) {
      auto found = s_.byKeysym.find(keysym);
      if (found != s_.byKeysym.end()) {
        out.push_back(found->second);
        used.insert(found->second);
        touch(found->second);
        continue;
      }
      std::optional<KeyCode> free;
      for (KeyCode k : s_.recent) {
        if (used.count(k) || s_.dirty.count(k)) continue;
        free = k;
        break;
      }
      if (!free) break;
      if (auto old = s_.assigned.find(*free); old != s_.assigned.end()) s_.byKeysym.erase(old->second);
      s_.assigned[*free] = keysym;
      s_.byKeysym[keysym] = *free;
      changes[*free] = keysym;
      out.push_back(*free);
      used.insert(*free);
      touch(*free);
    }
    apply(changes);
    return out;
  }

  // One request per run of neighbouring keycodes, so one map change (and
  // one reload in every client) covers a whole chunk.
  void apply(const std::map<KeyCode, KeySym>& changes) {
    if (changes.empty()) return;
    if (s_.xkb) {
      bool complete = true;
      for (const auto& [k, keysym] : changes) complete = setXkbKey(k, keysym) && complete;
      XErrorTrap trap(d_);
      sendXkbKeys(changes.begin()->first, changes.rbegin()->first);
      if (complete && trap.sync() == 0) return;
      // A server that refuses the request gets the core one per run.
      for (const auto& entry : changes) putBackXkbKey(entry.first);
      XkbFreeKeyboard(s_.xkb, 0, True);
      s_.xkb = nullptr;
    }
    if (s_.contiguous) {
      std::vector<KeySym> syms;
      for (KeyCode k : s_.spare) {
        auto a = s_.assigned.find(k);
        KeySym keysym = a == s_.assigned.end() ? NoSymbol : a->second;
        syms.push_back(keysym);
        syms.push_back(keysym);
      }
      XChangeKeyboardMapping(d_, s_.spare.front(), 2, syms.data(), static_cast<int>(s_.spare.size()));
      ++s_.mapChanges;
      return;
    }
    auto it = changes.begin();
    while (it != changes.end()) {
      std::vector<KeySym> syms;
      KeyCode first = it->first;
      KeyCode next = first;
      while (it != changes.end() && it->first == next) {
        syms.push_back(it->second);
        syms.push_back(it->second);
        ++it;
        ++next;
      }
      XChangeKeyboardMapping(d_, first, 2, syms.data(), static_cast<int>(syms.size() / 2));
      ++s_.mapChanges;
    }
  }

  enum class Held { kept, putBack };

  // Puts the mapped keycodes back to having no keysym, once every client
  // they were pressed into has read them. A key whose client does not answer
  // keeps its mapping (and stays reserved) until a later end of typing finds
  // the client answering or gone, unless `held` says to put it back anyway.
  void restore(Held held = Held::kept, Window current = None) {
    if (s_.assigned.empty()) return;
    settleDirty(current);
    std::map<KeyCode, KeySym> keep;
    if (held == Held::kept)
      for (const auto& entry : s_.dirty) keep.emplace(entry.first, s_.assigned[entry.first]);
    std::map<KeyCode, KeySym> back;
    for (const auto& entry : s_.assigned)
      if (!keep.count(entry.first)) back.insert(entry);
    if (back.empty()) return;
    // One request per run of neighbouring keycodes: every map change makes
    // every client (the window manager first) reload its keyboard map.
    const int per = std::max(1, s_.perKeycode);
    bool done = false;
    if (s_.xkb) {
      for (const auto& entry : back) putBackXkbKey(entry.first);
      XErrorTrap trap(d_);
      // Kept keys between the put-back ones go out unchanged.
      sendXkbKeys(back.begin()->first, back.rbegin()->first);
      // Refused, the core request below puts the keycodes back instead.
      done = trap.sync() == 0;
    }
    if (!done && s_.contiguous) {
      std::vector<KeySym> syms;
      for (KeyCode k : s_.spare) {
        auto kept = keep.find(k);
        KeySym keysym = kept == keep.end() ? NoSymbol : kept->second;
        for (int i = 0; i < per; ++i) syms.push_back(keysym);
      }
      XChangeKeyboardMapping(d_, s_.spare.front(), per, syms.data(), static_cast<int>(s_.spare.size()));
      ++s_.mapChanges;
      done = true;
    }
    for (auto it = back.begin(); !done && it != back.end();) {
      KeyCode first = it->first;
      int count = 0;
      while (it != back.end() && it->first == first + count) {
        ++count;
        ++it;
      }
      std::vector<KeySym> none(static_cast<std::size_t>(per * count), NoSymbol);
      XChangeKeyboardMapping(d_, first, per, none.data(), count);
      ++s_.mapChanges;
    }
    for (const auto& [k, keysym] : back) {
      s_.assigned.erase(k);
      s_.byKeysym.erase(keysym);
      s_.dirty.erase(k);
    }
    XSync(d_, False);
    dropMappingNotices();
  }

  // Asks every client that holds pressed keys whether it has read them: a
  // client that answers (or is gone) frees its keys. One that already let a
  // ping go is asked only briefly, unless it is `current`, the one the keys
  // go to now: a client that has just come back may take a while to read
  // what waited for it.
  void settleDirty(Window current = None) {
    std::set<Window> clients;
    for (const auto& [k, held] : s_.dirty) clients.insert(held.begin(), held.end());
    for (Window client : clients)
      confirm(client, s_.silent.count(client) && client != current ? Wait::brief : Wait::full);
  }

  enum class Wait { full, brief };

  // Whether `client` has read everything sent before; frees its keys when
  // it has. A client that does not answer is remembered as silent.
  bool confirm(Window client, Wait wait = Wait::full) {
    if (client == None) {
      // No way to ask such a client: a short pause has to do, and only
      // when it holds keys.
      if (!holds(client)) return true;
      XSync(d_, False);
      std::this_thread::sleep_for(unansweredPause);
    } else if (exists(client)) {
      if (!ping(client, wait == Wait::brief ? silentPingTimeout : pingTimeout)) {
        s_.silent.insert(client);
        return false;
      }
    }
    s_.silent.erase(client);
    for (auto it = s_.dirty.begin(); it != s_.dirty.end();) {
      it->second.erase(client);
      it = it->second.empty() ? s_.dirty.erase(it) : std::next(it);
    }
    return true;
  }

  bool exists(Window window) {
    XErrorTrap trap(d_);
    XWindowAttributes attributes{};
    Status status = XGetWindowAttributes(d_, window, &attributes);
    return trap.sync() == 0 && status != 0;
  }

  // Characters the keyboard map already has (without a modifier, or with
  // Shift) are typed with their own keys while no modifier or group is
  // locked; only the others need spare keycodes, so plain text changes the
  // map not at all. The spare keycodes for the rest of the text are mapped in
  // one request, and the client must have read that change before a key
  // goes out on them; when they run out, the client is pinged before pressed
  // ones are mapped afresh. Returns how many keysyms
  // went out: fewer than all when the client did not answer, and then the
  // keyboard is left as the keys sent need it.
  std::size_t typeCharacters(const std::vector<KeySym>& keysyms, Window client) {
    bool plain = plainKeyboardState();
    std::optional<KeyCode> shiftKey;
    if (auto found = findKey(XK_Shift_L)) shiftKey = found->first;
    std::vector<std::optional<std::pair<KeyCode, bool>>> own;
    for (KeySym keysym : keysyms) {
      std::optional<std::pair<KeyCode, bool>> key = plain ? findKey(keysym) : std::nullopt;
      if (key && s_.assigned.count(key->first)) key.reset();
      if (key && key->second && !shiftKey) key.reset();
      own.push_back(key);
    }
    std::size_t next = 0;
    auto pressOwn = [&](std::size_t i) {
      if (own[i]->second) pressKey(*shiftKey, true);
      pressKey(own[i]->first, true);
      pressKey(own[i]->first, false);
      if (own[i]->second) pressKey(*shiftKey, false);
    };
    while (next < keysyms.size()) {
      // The keys the map already has go out at once, up to the first
      // character that needs a spare keycode.
      while (next < keysyms.size() && own[next]) pressOwn(next++);
      if (next == keysyms.size()) break;
      std::vector<KeySym> wanted;
      for (std::size_t i = next; i < keysyms.size(); ++i)
        if (!own[i] && std::find(wanted.begin(), wanted.end(), keysyms[i]) == wanted.end())
          wanted.push_back(keysyms[i]);
      const std::size_t changesBefore = s_.mapChanges;
      mapForTyping(wanted);
      // A client reads a new mapping some time after the notice of it (some
      // toolkits only once they look a key up, and then the map as it is by
      // then), so keys on freshly mapped keycodes wait until the client has
      // read the change. That answer also tells a client that does not
      // answer: the text stops before the first key that needed the change,
      // and the keycodes no key went out on are simply put back.
      XFlush(d_);
      if (s_.mapChanges != changesBefore && !confirm(client)) return next;
      const std::size_t from = next;
      for (; next < keysyms.size(); ++next) {
        if (own[next]) {
          pressOwn(next);
          continue;
        }
        auto mapped = s_.byKeysym.find(keysyms[next]);
        if (mapped == s_.byKeysym.end()) break;
        pressKey(mapped->second, true);
        pressKey(mapped->second, false);
        s_.dirty[mapped->second].insert(client);
      }
      XFlush(d_);
      if (next == keysyms.size()) break;
      // Every spare keycode is taken by this text or waits for a client to
      // read its last press (or there is none at all).
      if (s_.spare.empty()) return keysyms.size();
      // Only keys of other clients that do not answer are left: nothing
      // frees them now.
      if (next == from && !s_.dirty.empty() && !holds(client)) return next;
      if (!confirm(client)) return next;
    }
    return next;
  }

  bool holds(Window client) const {
    for (const auto& [k, clients] : s_.dirty)
      if (clients.count(client)) return true;
    return false;
  }

  bool plainKeyboardState() {
    XkbStateRec state{};
    if (XkbGetState(d_, XkbUseCoreKbd, &state) != Success) return false;
    const unsigned held = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    return state.group == 0 && (state.mods & held) == 0;
  }

  void pressKey(KeyCode key, bool down) {
    if (down) X11KeyLedger::shared().posted(key, userData_);
    unsigned long delay = down && key == s_.lastReleased ? repeatedKeyDelayMilliseconds : CurrentTime;
    s_.lastReleased = down ? 0 : key;
    XTestFakeKeyEvent(d_, key, down ? True : False, delay);
  }

  void keyDown(const SyntheticEvent& e) {
    auto keysym = X11Events::keysymOfKeyCode(e.keyCode);
    if (!keysym) return;
    KeyCode key = 0;
    bool shift = false;
    if (auto found = findKey(*keysym)) {
      std::tie(key, shift) = *found;
    } else {
      Window client = pingTarget();
      auto keys = mapForTyping({*keysym});
      if (keys.empty()) {
        settleDirty();
        keys = mapForTyping({*keysym});
      }
      if (keys.empty()) return;
      key = keys.front();
      s_.dirty[key].insert(client);
    }
    std::vector<KeyCode> modifiers;
    std::vector<unsigned long> held = modifierKeysyms(e.flags);
    if (shift && std::find(held.begin(), held.end(), XK_Shift_L) == held.end()) held.push_back(XK_Shift_L);
    for (unsigned long sym : held) {
      if (auto m = findKey(sym); m && std::find(modifiers.begin(), modifiers.end(), m->first) == modifiers.end())
        modifiers.push_back(m->first);
    }
    for (KeyCode m : modifiers) pressKey(m, true);
    pressKey(key, true);
    XFlush(d_);
    s_.held = X11Typing::State::Held{e.keyCode, key, std::move(modifiers)};
  }

  void keyUp(const SyntheticEvent& e) {
    if (!s_.held || s_.held->code != e.keyCode) return;
    pressKey(s_.held->key, false);
    for (auto m = s_.held->modifiers.rbegin(); m != s_.held->modifiers.rend(); ++m) pressKey(*m, false);
    s_.held.reset();
    XFlush(d_);
    // A key that needed a temporary mapping gets the map put back at once.
    restore(Held::kept, pingTarget());
  }

  // Waits until `target`'s client has read every event sent before: it
  // answers _NET_WM_PING only after the key events and map notices queued
  // ahead of the ping, in order, on its connection. False when no answer
  // came in time.
  bool ping(Window target, std::chrono::milliseconds timeout) {
    Window root = DefaultRootWindow(d_);
    XWindowAttributes attributes{};
    long mask = XGetWindowAttributes(d_, root, &attributes) ? attributes.your_event_mask : 0;
    // GTK sends its pong to the root for substructure listeners, Qt for
    // structure listeners (and the window manager's redirect): hear both.
    const long pongMasks = SubstructureNotifyMask | StructureNotifyMask;
    XSelectInput(d_, root, mask | pongMasks);
    Atom protocols = XInternAtom(d_, "WM_PROTOCOLS", False);
    Atom pingAtom = XInternAtom(d_, "_NET_WM_PING", False);
    const long serial = static_cast<long>(++s_.pingSerial & 0x7FFFFFFF);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(pingAtom);
    event.xclient.data.l[1] = serial;
    event.xclient.data.l[2] = static_cast<long>(target);
    {
      XErrorTrap trap(d_);
      XSendEvent(d_, target, False, NoEventMask, &event);
      trap.sync();
    }
    bool answered = waitForPong(root, pingAtom, serial, timeout);
    XSelectInput(d_, root, mask);
    if ((mask & pongMasks) != pongMasks) dropRootNotices(root);
    return answered;
  }

  void dropMappingNotices() {
    XEvent event;
    while (XCheckTypedEvent(d_, MappingNotify, &event)) XRefreshKeyboardMapping(&event.xmapping);
  }

  // The focused window's top-level client window, if it takes pings.
  Window pingTarget() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    Window root = DefaultRootWindow(d_);
    Atom pingAtom = XInternAtom(d_, "_NET_WM_PING", False);
    XErrorTrap trap(d_);
    for (int depth = 0; focus != None && focus != PointerRoot && focus != root && depth < 16; ++depth) {
      Atom* list = nullptr;
      int count = 0;
      if (XGetWMProtocols(d_, focus, &list, &count)) {
        bool takesPing = std::find(list, list + count, pingAtom) != list + count;
        XFree(list);
        if (takesPing) return focus;
      }
      Window rootReturn = None, parent = None;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d_, focus, &rootReturn, &parent, &children, &n)) break;
      if (children) XFree(children);
      focus = parent;
    }
    return None;
  }

  bool waitForPong(Window root, Atom pingAtom, long serial, std::chrono::milliseconds timeout) {
    auto deadline = SteadyClock::now() + timeout;
    struct Match {
      Window root;
      Atom ping;
      long serial;
    } match{root, pingAtom, serial};
    auto isPong = [](Display*, XEvent* e, XPointer data) -> Bool {
      auto* m = reinterpret_cast<Match*>(data);
      return e->type == ClientMessage && e->xclient.window == m->root && e->xclient.format == 32 &&
             static_cast<Atom>(e->xclient.data.l[0]) == m->ping && e->xclient.data.l[1] == m->serial;
    };
    return waitForEvent(d_, isPong, reinterpret_cast<XPointer>(&match), deadline);
  }

  void dropRootNotices(Window root) {
    auto isNotice = [](Display*, XEvent* e, XPointer data) -> Bool {
      Window r = *reinterpret_cast<Window*>(data);
      switch (e->type) {
        case ConfigureNotify:
        case MapNotify:
        case UnmapNotify:
        case CreateNotify:
        case DestroyNotify:
        case ReparentNotify:
        case GravityNotify:
        case CirculateNotify:
          return e->xany.window == r;
        case ClientMessage:
          return e->xclient.window == r;
        default:
          return False;
      }
    };
    XEvent event;
    while (XCheckIfEvent(d_, &event, isNotice, reinterpret_cast<XPointer>(&root))) {
    }
  }

 private:
  X11Typing::State& s_;
  Display* d_;
  std::int64_t userData_;
};

X11Typing::X11Typing(Display* display) : display_(display), state_(std::make_unique<State>()) {}

X11Typing::~X11Typing() {
  if (!state_->assigned.empty()) {
    TypingWire wire(*state_, display_);
    XErrorTrap trap(display_);
    wire.restore(TypingWire::Held::putBack);
  }
  if (state_->xkb) XkbFreeKeyboard(state_->xkb, 0, True);
}

void X11Typing::setUserData(std::int64_t data) { state_->userData = data; }

TextPosted X11Typing::type(const std::u16string& units) {
  TypingWire wire(*state_, display_);
  XErrorTrap trap(display_);
  wire.loadMap();
  TextKeys keys = keysymsOf(units);
  Window client = wire.pingTarget();
  std::size_t sent = wire.typeCharacters(keys.keysyms, client);
  if (sent == keys.keysyms.size()) return TextPosted{units.size(), false};
  state_->stalled = client;
  return TextPosted{keys.unitsBefore[sent], true};
}

void X11Typing::keyDown(const SyntheticEvent& event) {
  // A key of its own finds its key in the map as it is now.
  state_->mapLoaded = state_->mapLoaded && !state_->assigned.empty();
  TypingWire wire(*state_, display_);
  wire.loadMap();
  wire.keyDown(event);
}

void X11Typing::keyUp(const SyntheticEvent& event) {
  state_->mapLoaded = state_->mapLoaded && !state_->assigned.empty();
  TypingWire wire(*state_, display_);
  wire.loadMap();
  wire.keyUp(event);
}

// Only keys typed one right after the other can look like autorepeat.
void X11Typing::otherEvent() { state_->lastReleased = 0; }

void X11Typing::textEnded() {
  TypingWire wire(*state_, display_);
  XErrorTrap trap(display_);
  Window current = wire.pingTarget();
  wire.restore(TypingWire::Held::kept, current == state_->stalled ? None : current);
  // The next text reads the map afresh: the person may change layouts.
  state_->mapLoaded = false;
  state_->stalled = None;
  wire.dropMappingNotices();
}

std::size_t X11Typing::mappedKeycodes() const { return state_->assigned.size(); }

std::size_t X11Typing::mapChanges() const { return state_->mapChanges; }

}  // namespace vellora::x11
