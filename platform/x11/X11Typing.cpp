#include "platform/x11/X11Typing.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/X11ClientPing.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11KeyCodes.h"
#include "platform/x11/X11KeyLedger.h"
#include "platform/x11/X11Keymap.h"

namespace vellora::x11 {

namespace {

// How long the focused client may take to answer a ping before typing
// stops and says it is not responding; a client that never answers pings
// gets this pause instead. A busy machine was seen to keep a GTK client from
// answering within half a second, so the wait is long. A client that let a
// ping go unanswered and still holds keys is asked again only briefly, so
// that later texts into other applications do not wait for it in full.
constexpr auto pingTimeout = std::chrono::milliseconds(3000);
constexpr auto silentPingTimeout = std::chrono::milliseconds(50);
// A client that takes no pings cannot say when it has read its keys: it
// gets a short pause after a change of the map, and its keys keep their
// mapping until it has had a while since the last of them (an xterm on a
// busy machine was seen to look keys up more than 50 ms after they went
// out, and so to drop the characters whose keycodes were put back first).
constexpr auto unansweredPause = std::chrono::milliseconds(50);
constexpr auto unaskedGrace = std::chrono::milliseconds(500);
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
    if (auto keysym = keysymForCharacter(c)) {
      out.keysyms.push_back(*keysym);
      out.unitsBefore.push_back(at);
    }
  }
  return out;
}

}  // namespace

struct X11Typing::State {
  explicit State(Display* display) : keymap(display) {}

  // The keyboard map as read at the start of a text, and the spare
  // keycodes mapped for it.
  X11Keymap keymap;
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
  // When the last mapped key went to a client that takes no pings.
  std::chrono::steady_clock::time_point unaskedPress{};
  // The client that let this text's ping go: the end of the text asks it
  // again only briefly.
  Window stalled = None;
};

// Everything that talks to the server, over the state of one X11Typing.
class TypingWire {
 public:
  TypingWire(X11Typing::State& s, Display* d) : s_(s), d_(d), userData_(s.userData) {}

  // Keycodes a client may not have read yet are never mapped afresh.
  std::vector<KeyCode> mapForTyping(const std::vector<KeySym>& keysyms) {
    return s_.keymap.mapForTyping(keysyms, [this](KeyCode k) { return s_.dirty.count(k) != 0; });
  }

  enum class Held { kept, putBack };

  // Puts the mapped keycodes back to having no keysym, once every client
  // they were pressed into has read them. A key whose client does not answer
  // keeps its mapping (and stays reserved) until a later end of typing finds
  // the client answering or gone, unless `held` says to put it back anyway.
  void restore(Held held = Held::kept, Window current = None) {
    if (!s_.keymap.anyMapped()) return;
    settleDirty(current);
    std::set<KeyCode> keep;
    if (held == Held::kept)
      for (const auto& entry : s_.dirty) keep.insert(entry.first);
    for (KeyCode k : s_.keymap.putBack(keep)) s_.dirty.erase(k);
  }

  // Asks every client that holds pressed keys whether it has read them: a
  // client that answers (or is gone) frees its keys. One that already let a
  // ping go is asked only briefly, unless it is `current`, the one the keys
  // go to now: a client that has just come back may take a while to read
  // what waited for it.
  // Keys of a client that takes no pings are freed only once their while is
  // over, unless `unasked` says to wait for it.
  enum class Wait { full, brief };
  void settleDirty(Window current = None, Wait unasked = Wait::brief) {
    std::set<Window> clients;
    for (const auto& [k, held] : s_.dirty) clients.insert(held.begin(), held.end());
    for (Window client : clients) {
      if (client == None)
        confirm(client, unasked);
      else
        confirm(client, s_.silent.count(client) && client != current ? Wait::brief : Wait::full);
    }
  }

  // Whether `client` has read everything sent before; frees its keys when
  // it has. A client that does not answer is remembered as silent.
  bool confirm(Window client, Wait wait = Wait::full) {
    if (client == None) {
      // No way to ask such a client: its keys count as read once it has had
      // a while since the last of them. A brief confirmation does not wait
      // for that.
      if (!holds(client)) return true;
      const auto readBy = s_.unaskedPress + unaskedGrace;
      if (std::chrono::steady_clock::now() < readBy) {
        if (wait == Wait::brief) return false;
        XSync(d_, False);
        std::this_thread::sleep_until(readBy);
      }
    } else if (windowExists(d_, client)) {
      if (!ping(d_, client, nextPingSerial(), wait == Wait::brief ? silentPingTimeout : pingTimeout)) {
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
    if (auto found = s_.keymap.findKey(XK_Shift_L)) shiftKey = found->first;
    std::vector<std::optional<std::pair<KeyCode, bool>>> own;
    for (KeySym keysym : keysyms) {
      std::optional<std::pair<KeyCode, bool>> key = plain ? s_.keymap.findKey(keysym) : std::nullopt;
      if (key && s_.keymap.isMapped(key->first)) key.reset();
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
      const std::size_t changesBefore = s_.keymap.mapChanges();
      mapForTyping(wanted);
      // A client reads a new mapping some time after the notice of it (some
      // toolkits only once they look a key up, and then the map as it is by
      // then), so keys on freshly mapped keycodes wait until the client has
      // read the change. That answer also tells a client that does not
      // answer: the text stops before the first key that needed the change,
      // and the keycodes no key went out on are simply put back.
      XFlush(d_);
      if (s_.keymap.mapChanges() != changesBefore) {
        if (client != None) {
          if (!confirm(client)) return next;
        } else if (holds(None)) {
          // Nothing to ask: a short pause has to do.
          XSync(d_, False);
          std::this_thread::sleep_for(unansweredPause);
        }
      }
      const std::size_t from = next;
      for (; next < keysyms.size(); ++next) {
        if (own[next]) {
          pressOwn(next);
          continue;
        }
        auto mapped = s_.keymap.mappedFor(keysyms[next]);
        if (!mapped) break;
        pressKey(*mapped, true);
        pressKey(*mapped, false);
        s_.dirty[*mapped].insert(client);
        if (client == None) s_.unaskedPress = std::chrono::steady_clock::now();
      }
      XFlush(d_);
      if (next == keysyms.size()) break;
      // Every spare keycode is taken by this text or waits for a client to
      // read its last press (or there is none at all).
      if (!s_.keymap.hasSpare()) return keysyms.size();
      if (next == from && !s_.dirty.empty() && !holds(client)) {
        // Keys of a client that takes no pings free themselves in a while.
        if (client != None && holds(None)) {
          confirm(None);
          continue;
        }
        // Only keys of other clients that do not answer are left: nothing
        // frees them now.
        return next;
      }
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
    auto keysym = keysymForVirtualKey(e.keyCode);
    if (!keysym) return;
    KeyCode key = 0;
    bool shift = false;
    if (auto found = s_.keymap.findKey(*keysym)) {
      std::tie(key, shift) = *found;
    } else {
      Window client = pingTarget(d_);
      auto keys = mapForTyping({*keysym});
      if (keys.empty()) {
        settleDirty(None, Wait::full);
        keys = mapForTyping({*keysym});
      }
      if (keys.empty()) return;
      key = keys.front();
      s_.dirty[key].insert(client);
      if (client == None) s_.unaskedPress = std::chrono::steady_clock::now();
    }
    std::vector<KeyCode> modifiers;
    std::vector<unsigned long> held = modifierKeysyms(e.flags);
    if (shift && std::find(held.begin(), held.end(), XK_Shift_L) == held.end()) held.push_back(XK_Shift_L);
    for (unsigned long sym : held) {
      if (auto m = s_.keymap.findKey(sym);
          m && std::find(modifiers.begin(), modifiers.end(), m->first) == modifiers.end())
        modifiers.push_back(m->first);
    }
    for (KeyCode m : modifiers) pressKey(m, true);
    pressKey(key, true);
    XFlush(d_);
    s_.held = X11Typing::State::Held{e.keyCode, key, std::move(modifiers)};
  }

  void keyUp(const SyntheticEvent& e) {
    if (!s_.held || s_.held->code != e.keyCode) return;
    if (auto it = s_.dirty.find(s_.held->key); it != s_.dirty.end() && it->second.count(None))
      s_.unaskedPress = std::chrono::steady_clock::now();
    pressKey(s_.held->key, false);
    for (auto m = s_.held->modifiers.rbegin(); m != s_.held->modifiers.rend(); ++m) pressKey(*m, false);
    s_.held.reset();
    XFlush(d_);
    // A key that needed a temporary mapping gets the map put back at once.
    restore(Held::kept, pingTarget(d_));
  }

 private:
  long nextPingSerial() { return static_cast<long>(++s_.pingSerial & 0x7FFFFFFF); }

  X11Typing::State& s_;
  Display* d_;
  std::int64_t userData_;
};

X11Typing::X11Typing(Display* display) : display_(display), state_(std::make_unique<State>(display)) {}

X11Typing::~X11Typing() {
  if (state_->keymap.anyMapped()) {
    TypingWire wire(*state_, display_);
    XErrorTrap trap(display_);
    wire.restore(TypingWire::Held::putBack);
  }
}

void X11Typing::setUserData(std::int64_t data) { state_->userData = data; }

TextPosted X11Typing::type(const std::u16string& units) {
  TypingWire wire(*state_, display_);
  XErrorTrap trap(display_);
  state_->keymap.load();
  TextKeys keys = keysymsOf(units);
  Window client = pingTarget(display_);
  std::size_t sent = wire.typeCharacters(keys.keysyms, client);
  if (sent == keys.keysyms.size()) return TextPosted{units.size(), false};
  state_->stalled = client;
  return TextPosted{keys.unitsBefore[sent], true};
}

void X11Typing::keyDown(const SyntheticEvent& event) {
  // A key of its own finds its key in the map as it is now.
  if (!state_->keymap.anyMapped()) state_->keymap.forget();
  TypingWire wire(*state_, display_);
  state_->keymap.load();
  wire.keyDown(event);
}

void X11Typing::keyUp(const SyntheticEvent& event) {
  if (!state_->keymap.anyMapped()) state_->keymap.forget();
  TypingWire wire(*state_, display_);
  state_->keymap.load();
  wire.keyUp(event);
}

// Only keys typed one right after the other can look like autorepeat.
void X11Typing::otherEvent() { state_->lastReleased = 0; }

void X11Typing::textEnded() {
  TypingWire wire(*state_, display_);
  XErrorTrap trap(display_);
  Window current = pingTarget(display_);
  wire.restore(TypingWire::Held::kept, current == state_->stalled ? None : current);
  // The next text reads the map afresh: the person may change layouts.
  state_->keymap.forget();
  state_->stalled = None;
  state_->keymap.dropMappingNotices();
}

std::size_t X11Typing::mappedKeycodes() const { return state_->keymap.mappedKeycodes(); }

std::size_t X11Typing::mapChanges() const { return state_->keymap.mapChanges(); }

}  // namespace vellora::x11
