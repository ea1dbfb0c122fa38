// Key names and combinations: the one table from the key names the bot may
// use to macOS-style virtual key codes (physical ANSI positions), and the
// parser that turns "cmd+shift+t" into one key code and a set of modifier
// flags. Pure data and logic; safe on any thread. Parse failures are
// HelperError "bad-request".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vellora::Keys {

// Event-flag bits. What each modifier word means on Linux:
//   cmd, command         the shortcut key: Control, so the bot's cmd+c copies
//   super, meta, win     the Super (logo) key, Mod4 on X
//   ctrl, control        Control
//   alt, option, opt     Alt (Mod1)
//   shift                Shift
//   fn                   nothing: the Fn key never reaches the desktop
// The bits keep the values of the event-flag masks the bot's combinations
// were first written for; Super has none there and takes the next free bit.
namespace flags {
inline constexpr std::uint64_t command = 0x00100000;
inline constexpr std::uint64_t super = 0x01000000;
inline constexpr std::uint64_t shift = 0x00020000;
inline constexpr std::uint64_t control = 0x00040000;
inline constexpr std::uint64_t option = 0x00080000;
inline constexpr std::uint64_t secondaryFn = 0x00800000;
}  // namespace flags

inline constexpr std::uint16_t returnKey = 36;

// Every accepted key name (lower case) and its code; built once, then only
// read.
const std::unordered_map<std::string, std::uint16_t>& codes();
std::optional<std::uint16_t> code(std::string_view name);

// The modifier flag a word names, if it is one of the modifier words.
std::optional<std::uint64_t> modifier(std::string_view word);

struct Combination {
  std::uint16_t key = 0;
  std::uint64_t flags = 0;
  bool operator==(const Combination&) const = default;
};

// "cmd+shift+t" -> {17, command|shift}. Case is folded, pieces trimmed of
// spaces and tabs, empty pieces dropped, order free; exactly one piece must
// name a key.
Combination parse(std::string_view combination);

// Full Unicode lower-casing of UTF-8 text (invalid sequences pass through as
// U+FFFD).
std::string lowercased(std::string_view text);

}  // namespace vellora::Keys
