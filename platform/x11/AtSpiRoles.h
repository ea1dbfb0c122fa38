// The AT-SPI vocabulary the backend translates: role numbers to the role
// names the helper reports (one table), state bits, and the role families
// that decide how a value or an action is read. Pure data; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellora::x11::atspi {

// AtspiRole numbers the backend treats specially.
namespace role {
inline constexpr std::uint32_t invalid = 0;
inline constexpr std::uint32_t alert = 2;
inline constexpr std::uint32_t checkBox = 7;
inline constexpr std::uint32_t checkMenuItem = 8;
inline constexpr std::uint32_t comboBox = 11;
inline constexpr std::uint32_t dialog = 16;
inline constexpr std::uint32_t frame = 23;
inline constexpr std::uint32_t pageTab = 37;
inline constexpr std::uint32_t passwordText = 40;
inline constexpr std::uint32_t radioButton = 44;
inline constexpr std::uint32_t radioMenuItem = 45;
inline constexpr std::uint32_t spinButton = 52;
inline constexpr std::uint32_t terminal = 60;
inline constexpr std::uint32_t text = 61;
inline constexpr std::uint32_t toggleButton = 62;
inline constexpr std::uint32_t window = 69;
inline constexpr std::uint32_t paragraph = 73;
inline constexpr std::uint32_t application = 75;
inline constexpr std::uint32_t autocomplete = 76;
inline constexpr std::uint32_t editbar = 77;
inline constexpr std::uint32_t entry = 79;
inline constexpr std::uint32_t documentText = 94;
}  // namespace role

// AtspiStateType bit numbers (bit n of the 64-bit state set).
namespace state {
inline constexpr int active = 1;
inline constexpr int busy = 3;
inline constexpr int checked = 4;
inline constexpr int collapsed = 5;
inline constexpr int defunct = 6;
inline constexpr int editable = 7;
inline constexpr int enabled = 8;
inline constexpr int expandable = 9;
inline constexpr int expanded = 10;
inline constexpr int focused = 12;
inline constexpr int iconified = 15;
inline constexpr int pressed = 20;
inline constexpr int selected = 23;
inline constexpr int sensitive = 24;
inline constexpr int showing = 25;
inline constexpr int singleLine = 26;
inline constexpr int visible = 30;
inline constexpr int managesDescendants = 31;
inline constexpr int indeterminate = 32;
inline constexpr int required = 33;
inline constexpr int invalidEntry = 36;
}  // namespace state

inline bool has(std::uint64_t states, int bit) { return (states >> bit) & 1u; }

// The reported role: "AXButton" for a push button and so on; single-line
// text is a text field, other text a text area; unknown numbers are
// "AXUnknown". `toplevel` (a direct child of the application) is always a
// window, whatever its own role says (GTK reports message dialogs as alerts).
std::string roleName(std::uint32_t atspiRole, std::uint64_t states, bool toplevel);

// The helper's state words ("focused", "disabled", …) for a state set.
std::vector<std::string> stateWords(std::uint32_t atspiRole, std::uint64_t states);
// "AXSecureTextField" for a password field, else empty.
std::string subroleName(std::uint32_t atspiRole);

// Roles whose value is their text (read through the Text interface). A
// password field is not one of them: its text never leaves the application.
bool hasTextValue(std::uint32_t atspiRole);
// Roles whose value is their checked state (1 or 0).
bool hasCheckedValue(std::uint32_t atspiRole);
// Roles where pressing means putting the caret in, not the toolkit's
// "activate" (which would submit the field): AXPress leaves them to a click.
bool isTextInput(std::uint32_t atspiRole);

}  // namespace vellora::x11::atspi
