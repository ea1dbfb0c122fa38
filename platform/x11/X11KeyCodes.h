// The keys the helper names, on X: macOS-style virtual key codes (physical
// ANSI positions) and characters to X keysyms, and event flags to the
// modifier keys held around a key. Command arrives as Control, so the bot's
// cmd+c copies; Super is Super_L (Mod4); fn has no X counterpart and adds
// nothing. Pure data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vellora::x11 {

// The keysym of a virtual key code, or none for a code no key name gives.
std::optional<unsigned long> keysymForVirtualKey(std::uint16_t code);

// The keysym that types a character, if it can be typed: the few
// controls that are keys (tab, return, backspace, escape, delete), Latin-1
// as itself, anything else of Unicode as its 0x01000000 keysym.
std::optional<unsigned long> keysymForCharacter(char32_t character);

// The modifier keysyms to hold for a flag word, in press order, each once
// (Command and Control both give Control_L).
std::vector<unsigned long> modifierKeysyms(std::uint64_t flags);

}  // namespace vellora::x11
