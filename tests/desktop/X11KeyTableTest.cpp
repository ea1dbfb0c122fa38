// Every key name the bot may use, the key code it parses to and the X keysym
// the backend presses for that code, written out from what each key is, and
// the modifier keys held for each modifier word. Needs no desktop.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "input/Keys.h"
#include "platform/x11/X11KeyCodes.h"

namespace vellora {
namespace {

struct KeyRow {
  const char* name;
  std::uint16_t code;
  unsigned long keysym;
};

// Codes are physical positions on the ANSI layout (a 0, s 1, d 2 ...).
constexpr KeyRow keyRows[] = {
    {"a", 0, XK_a},
    {"s", 1, XK_s},
    {"d", 2, XK_d},
    {"f", 3, XK_f},
    {"h", 4, XK_h},
    {"g", 5, XK_g},
    {"z", 6, XK_z},
    {"x", 7, XK_x},
    {"c", 8, XK_c},
    {"v", 9, XK_v},
    {"b", 11, XK_b},
    {"q", 12, XK_q},
    {"w", 13, XK_w},
    {"e", 14, XK_e},
    {"r", 15, XK_r},
    {"y", 16, XK_y},
    {"t", 17, XK_t},
    {"o", 31, XK_o},
    {"u", 32, XK_u},
    {"i", 34, XK_i},
    {"p", 35, XK_p},
    {"l", 37, XK_l},
    {"j", 38, XK_j},
    {"k", 40, XK_k},
    {"n", 45, XK_n},
    {"m", 46, XK_m},
    {"1", 18, XK_1},
    {"2", 19, XK_2},
    {"3", 20, XK_3},
    {"4", 21, XK_4},
    {"6", 22, XK_6},
    {"5", 23, XK_5},
    {"9", 25, XK_9},
    {"7", 26, XK_7},
    {"8", 28, XK_8},
    {"0", 29, XK_0},
    {"=", 24, XK_equal},
    {"-", 27, XK_minus},
    {"]", 30, XK_bracketright},
    {"[", 33, XK_bracketleft},
    {"'", 39, XK_apostrophe},
    {";", 41, XK_semicolon},
    {"\\", 42, XK_backslash},
    {",", 43, XK_comma},
    {"/", 44, XK_slash},
    {".", 47, XK_period},
    {"`", 50, XK_grave},
    {"return", 36, XK_Return},
    {"enter", 36, XK_Return},
    {"tab", 48, XK_Tab},
    {"space", 49, XK_space},
    {"delete", 51, XK_BackSpace},
    {"backspace", 51, XK_BackSpace},
    {"escape", 53, XK_Escape},
    {"esc", 53, XK_Escape},
    {"forwarddelete", 117, XK_Delete},
    {"home", 115, XK_Home},
    {"end", 119, XK_End},
    {"pageup", 116, XK_Page_Up},
    {"pagedown", 121, XK_Page_Down},
    {"left", 123, XK_Left},
    {"right", 124, XK_Right},
    {"down", 125, XK_Down},
    {"up", 126, XK_Up},
    {"f1", 122, XK_F1},
    {"f2", 120, XK_F2},
    {"f3", 99, XK_F3},
    {"f4", 118, XK_F4},
    {"f5", 96, XK_F5},
    {"f6", 97, XK_F6},
    {"f7", 98, XK_F7},
    {"f8", 100, XK_F8},
    {"f9", 101, XK_F9},
    {"f10", 109, XK_F10},
    {"f11", 103, XK_F11},
    {"f12", 111, XK_F12},
};

TEST(X11KeyTableTest, EveryKeyNameParsesToItsCodeAndPressesItsKeysym) {
  std::set<std::string> named;
  for (const KeyRow& row : keyRows) {
    SCOPED_TRACE(row.name);
    named.insert(row.name);
    EXPECT_EQ(Keys::code(row.name), row.code);
    EXPECT_EQ(Keys::parse(row.name), (Keys::Combination{row.code, 0}));
    EXPECT_EQ(x11::keysymForVirtualKey(row.code), row.keysym);
  }
  // A name the table above does not know would go out unchecked.
  for (const auto& [name, code] : Keys::codes()) EXPECT_TRUE(named.count(name)) << "no row for " << name;
  EXPECT_FALSE(x11::keysymForVirtualKey(10).has_value()) << "10 is the ISO key, which no name gives";
}

TEST(X11KeyTableTest, ModifierWordsHoldTheKeysALinuxPersonMeans) {
  static const struct {
    const char* combination;
    std::vector<unsigned long> held;
  } cases[] = {
      {"cmd+c", {XK_Control_L}},
      {"command+c", {XK_Control_L}},
      {"ctrl+c", {XK_Control_L}},
      {"control+c", {XK_Control_L}},
      {"cmd+ctrl+c", {XK_Control_L}},
      {"super+c", {XK_Super_L}},
      {"meta+c", {XK_Super_L}},
      {"win+c", {XK_Super_L}},
      {"alt+c", {XK_Alt_L}},
      {"option+c", {XK_Alt_L}},
      {"opt+c", {XK_Alt_L}},
      {"shift+c", {XK_Shift_L}},
      {"fn+c", {}},
      {"c", {}},
      {"cmd+shift+t", {XK_Control_L, XK_Shift_L}},
      {"super+shift+left", {XK_Super_L, XK_Shift_L}},
      {"ctrl+alt+delete", {XK_Control_L, XK_Alt_L}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    EXPECT_EQ(x11::modifierKeysyms(Keys::parse(c.combination).flags), c.held);
  }
}

}  // namespace
}  // namespace vellora
