// The keyboard map as typing sees it: the keysyms of every keycode as read
// at the start of a text, and the spare keycodes (those with no keysym)
// mapped for the characters a text needs and put back afterwards. Every
// map change makes every client reload its keyboard map, so each goes out
// as one request: through XKB over any set of spare keycodes, else the core
// request over one run of neighbouring ones. Which keycodes a client has
// yet to read is the caller's to know; it says so when it asks. Used on one
// connection from the thread that owns it; nothing throws.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vellora::x11 {

class X11Keymap {
 public:
  explicit X11Keymap(Display* display) : d_(display) {}
  // Frees the XKB map read; the keyboard is put back by putBack, not here.
  ~X11Keymap();
  X11Keymap(const X11Keymap&) = delete;
  X11Keymap& operator=(const X11Keymap&) = delete;

  // Reads the map and finds the spare keycodes, unless done since the last
  // forget(). Keycodes still mapped for an earlier text stay spare.
  void load();
  // The next load() reads the map afresh: the person may change layouts.
  void forget() { loaded_ = false; }

  // The key that gives a keysym without a modifier (false), else with
  // Shift (true).
  std::optional<std::pair<KeyCode, bool>> findKey(KeySym keysym) const;

  // Maps the keysyms onto spare keycodes, reusing mappings already there;
  // the keycodes come back in the keysyms' order. Stops early (fewer
  // keycodes than keysyms) when the next one would need a keycode already
  // used in this call or `pressed` (a client may not have read it yet); the
  // caller presses what it got, makes sure the client has read it and asks
  // again.
  std::vector<KeyCode> mapForTyping(const std::vector<KeySym>& keysyms, const std::function<bool(KeyCode)>& pressed);

  // Puts every mapped keycode but the `staying` ones back to having no
  // keysym (those stay mapped and reserved); the keycodes put back.
  std::vector<KeyCode> putBack(const std::set<KeyCode>& staying);

  // The keycode mapped for a keysym by mapForTyping, if any.
  std::optional<KeyCode> mappedFor(KeySym keysym) const {
    auto it = byKeysym_.find(keysym);
    if (it == byKeysym_.end()) return std::nullopt;
    return it->second;
  }
  bool isMapped(KeyCode k) const { return assigned_.count(k) != 0; }
  bool anyMapped() const { return !assigned_.empty(); }
  bool hasSpare() const { return !spare_.empty(); }

  // Takes our own map changes' notices off the queue.
  void dropMappingNotices();

  std::size_t mappedKeycodes() const { return assigned_.size(); }
  std::size_t mapChanges() const { return mapChanges_; }

 private:
  void loadXkb();
  // One keysym on every level of one group, so no modifier or locked group
  // changes what the key types.
  bool setXkbKey(KeyCode k, KeySym keysym);
  void putBackXkbKey(KeyCode k);
  void sendXkbKeys(KeyCode lowest, KeyCode highest);
  void touch(KeyCode k);
  void apply(const std::map<KeyCode, KeySym>& changes);
  KeySym symAt(int keycode, int index) const {
    if (keycode < minKeycode_ || keycode > maxKeycode_ || index >= perKeycode_) return NoSymbol;
    return map_[static_cast<std::size_t>((keycode - minKeycode_) * perKeycode_ + index)];
  }

  Display* d_;
  bool loaded_ = false;
  int minKeycode_ = 0;
  int maxKeycode_ = 0;
  int perKeycode_ = 0;
  std::vector<KeySym> map_;
  std::vector<KeyCode> spare_;
  bool contiguous_ = false;  // spare_ is one run of neighbouring keycodes
  // The keyboard's XKB map, when the server has XKB: one request then
  // rewrites any set of spare keycodes, however scattered. The spare
  // keycodes' own entries are kept to put back exactly.
  XkbDescPtr xkb_ = nullptr;
  struct SpareEntry {
    unsigned char groupInfo = 0;
    unsigned char width = 0;
    unsigned char types[XkbNumKbdGroups] = {};
    std::vector<KeySym> syms;
  };
  std::map<KeyCode, SpareEntry> spareEntries_;
  std::size_t mapChanges_ = 0;
  std::map<KeyCode, KeySym> assigned_;
  std::map<KeySym, KeyCode> byKeysym_;
  std::list<KeyCode> recent_;  // least recently used first
};

}  // namespace vellora::x11
