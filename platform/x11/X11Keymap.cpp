#include "platform/x11/X11Keymap.h"

#include <algorithm>
#include <iterator>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

X11Keymap::~X11Keymap() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
}

void X11Keymap::load() {
  if (loaded_) return;
  XDisplayKeycodes(d_, &minKeycode_, &maxKeycode_);
  int per = 0;
  int count = maxKeycode_ - minKeycode_ + 1;
  KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(minKeycode_), count, &per);
  map_.clear();
  spare_.clear();
  perKeycode_ = syms ? per : 0;
  if (syms) map_.assign(syms, syms + static_cast<std::ptrdiff_t>(count) * per);
  if (syms) XFree(syms);
  std::set<int> modifierKeys;
  if (XModifierKeymap* mods = XGetModifierMapping(d_)) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i)
      if (mods->modifiermap[i]) modifierKeys.insert(mods->modifiermap[i]);
    XFreeModifiermap(mods);
  }
  for (int k = minKeycode_; k <= maxKeycode_; ++k) {
    bool empty = true;
    for (int i = 0; i < perKeycode_ && empty; ++i) empty = symAt(k, i) == NoSymbol;
    // Keycodes still mapped for an earlier text stay ours.
    if ((empty || assigned_.count(static_cast<KeyCode>(k))) && !modifierKeys.count(k))
      spare_.push_back(static_cast<KeyCode>(k));
  }
  // Every map change makes every client reload its keyboard map (a window
  // manager may reopen its input method for it, at tens of milliseconds
  // each), so a chunk's changes go out as one request: through XKB over
  // all the spare keycodes, else over one run of neighbouring ones (the
  // longest, when it holds a chunk's worth).
  loadXkb();
  if (xkb_) {
    contiguous_ = false;
    recent_.assign(spare_.begin(), spare_.end());
    loaded_ = true;
    return;
  }
  std::size_t bestStart = 0, bestLength = 0;
  for (std::size_t i = 0; i < spare_.size();) {
    std::size_t j = i + 1;
    while (j < spare_.size() && spare_[j] == spare_[j - 1] + 1) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  contiguous_ = bestLength >= 16 || bestLength == spare_.size();
  if (contiguous_)
    spare_ = std::vector<KeyCode>(spare_.begin() + static_cast<std::ptrdiff_t>(bestStart),
                                  spare_.begin() + static_cast<std::ptrdiff_t>(bestStart + bestLength));
  recent_.assign(spare_.begin(), spare_.end());
  loaded_ = true;
}

void X11Keymap::loadXkb() {
  if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  xkb_ = nullptr;
  // What keycodes still mapped for an earlier text had before them is what
  // they get back, not what they hold now.
  std::map<KeyCode, SpareEntry> earlier;
  for (const auto& entry : spareEntries_)
    if (assigned_.count(entry.first)) earlier.insert(entry);
  spareEntries_.clear();
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d_, &opcode, &event, &error, &major, &minor)) return;
  XkbDescPtr xkb = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (!xkb || !xkb->map || !xkb->map->key_sym_map || xkb->map->num_types <= XkbOneLevelIndex) {
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    return;
  }
  for (KeyCode k : spare_) {
    if (k < xkb->min_key_code || k > xkb->max_key_code) {
      XkbFreeKeyboard(xkb, 0, True);
      return;
    }
    SpareEntry entry;
    const XkbSymMapRec& m = xkb->map->key_sym_map[k];
    entry.groupInfo = m.group_info;
    entry.width = m.width;
    std::copy(std::begin(m.kt_index), std::end(m.kt_index), std::begin(entry.types));
    KeySym* syms = XkbKeySymsPtr(xkb, k);
    entry.syms.assign(syms, syms + XkbKeyNumSyms(xkb, k));
    spareEntries_[k] = std::move(entry);
  }
  for (auto& entry : earlier) spareEntries_[entry.first] = std::move(entry.second);
  xkb_ = xkb;
}

bool X11Keymap::setXkbKey(KeyCode k, KeySym keysym) {
  KeySym* syms = XkbResizeKeySyms(xkb_, k, 1);
  if (!syms) return false;
  syms[0] = keysym;
  XkbSymMapRec& m = xkb_->map->key_sym_map[k];
  m.kt_index[0] = XkbOneLevelIndex;
  m.group_info = XkbSetNumGroups(m.group_info, 1);
  m.width = 1;
  return true;
}

void X11Keymap::putBackXkbKey(KeyCode k) {
  const auto& entry = spareEntries_[k];
  XkbSymMapRec& m = xkb_->map->key_sym_map[k];
  if (!entry.syms.empty()) {
    KeySym* syms = XkbResizeKeySyms(xkb_, k, static_cast<int>(entry.syms.size()));
    if (syms) std::copy(entry.syms.begin(), entry.syms.end(), syms);
  }
  m.group_info = entry.groupInfo;
  m.width = entry.width;
  std::copy(std::begin(entry.types), std::end(entry.types), std::begin(m.kt_index));
}

// One SetMap request over the keycodes from the lowest to the highest
// given; the keys between go out as the server already has them.
void X11Keymap::sendXkbKeys(KeyCode lowest, KeyCode highest) {
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = lowest;
  changes.num_key_syms = static_cast<unsigned char>(highest - lowest + 1);
  XkbChangeMap(d_, xkb_, &changes);
  ++mapChanges_;
}

void X11Keymap::touch(KeyCode k) {
  recent_.remove(k);
  recent_.push_back(k);
}

std::optional<std::pair<KeyCode, bool>> X11Keymap::findKey(KeySym keysym) const {
  for (int index = 0; index < 2; ++index)
    for (int k = minKeycode_; k <= maxKeycode_; ++k)
      if (symAt(k, index) == keysym) return std::pair{static_cast<KeyCode>(k), index == 1};
  return std::nullopt;
}

std::vector<KeyCode> X11Keymap::mapForTyping(const std::vector<KeySym>& keysyms,
                                             const std::function<bool(KeyCode)>& pressed) {
  std::vector<KeyCode> out;
  std::set<KeyCode> used;
  std::map<KeyCode, KeySym> changes;
  for (KeySym keysym : keysyms) {
    auto found = byKeysym_.find(keysym);
    if (found != byKeysym_.end()) {
      out.push_back(found->second);
      used.insert(found->second);
      touch(found->second);
      continue;
    }
    std::optional<KeyCode> free;
    for (KeyCode k : recent_) {
      if (used.count(k) || pressed(k)) continue;
      free = k;
      break;
    }
    if (!free) break;
    if (auto old = assigned_.find(*free); old != assigned_.end()) byKeysym_.erase(old->second);
    assigned_[*free] = keysym;
    byKeysym_[keysym] = *free;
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
void X11Keymap::apply(const std::map<KeyCode, KeySym>& changes) {
  if (changes.empty()) return;
  if (xkb_) {
    bool complete = true;
    for (const auto& [k, keysym] : changes) complete = setXkbKey(k, keysym) && complete;
    XErrorTrap trap(d_);
    sendXkbKeys(changes.begin()->first, changes.rbegin()->first);
    if (complete && trap.sync() == 0) return;
    // A server that refuses the request gets the core one per run.
    for (const auto& entry : changes) putBackXkbKey(entry.first);
    XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = nullptr;
  }
  if (contiguous_) {
    std::vector<KeySym> syms;
    for (KeyCode k : spare_) {
      auto a = assigned_.find(k);
      KeySym keysym = a == assigned_.end() ? NoSymbol : a->second;
      syms.push_back(keysym);
      syms.push_back(keysym);
    }
    XChangeKeyboardMapping(d_, spare_.front(), 2, syms.data(), static_cast<int>(spare_.size()));
    ++mapChanges_;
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
    ++mapChanges_;
  }
}

std::vector<KeyCode> X11Keymap::putBack(const std::set<KeyCode>& staying) {
  std::map<KeyCode, KeySym> keep;
  for (KeyCode k : staying) keep.emplace(k, assigned_[k]);
  std::map<KeyCode, KeySym> back;
  for (const auto& entry : assigned_)
    if (!keep.count(entry.first)) back.insert(entry);
  if (back.empty()) return {};
  // One request per run of neighbouring keycodes: every map change makes
  // every client (the window manager first) reload its keyboard map.
  const int per = std::max(1, perKeycode_);
  bool done = false;
  if (xkb_) {
    for (const auto& entry : back) putBackXkbKey(entry.first);
    XErrorTrap trap(d_);
    // Kept keys between the put-back ones go out unchanged.
    sendXkbKeys(back.begin()->first, back.rbegin()->first);
    // Refused, the core request below puts the keycodes back instead.
    done = trap.sync() == 0;
  }
  if (!done && contiguous_) {
    std::vector<KeySym> syms;
    for (KeyCode k : spare_) {
      auto kept = keep.find(k);
      KeySym keysym = kept == keep.end() ? NoSymbol : kept->second;
      for (int i = 0; i < per; ++i) syms.push_back(keysym);
    }
    XChangeKeyboardMapping(d_, spare_.front(), per, syms.data(), static_cast<int>(spare_.size()));
    ++mapChanges_;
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
    ++mapChanges_;
  }
  std::vector<KeyCode> out;
  for (const auto& [k, keysym] : back) {
    assigned_.erase(k);
    byKeysym_.erase(keysym);
    out.push_back(k);
  }
  XSync(d_, False);
  dropMappingNotices();
  return out;
}

void X11Keymap::dropMappingNotices() {
  XEvent event;
  while (XCheckTypedEvent(d_, MappingNotify, &event)) XRefreshKeyboardMapping(&event.xmapping);
}

}  // namespace vellora::x11
