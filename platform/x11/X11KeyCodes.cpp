#include "platform/x11/X11KeyCodes.h"

#include <X11/keysym.h>

#include <algorithm>

namespace vellora::x11 {

namespace {

struct KeyMapping {
  std::uint16_t code;
  unsigned long keysym;
};

// Every code the key-name table uses.
constexpr KeyMapping keyMappings[] = {
    // letters
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {31, XK_o},
    {32, XK_u},
    {34, XK_i},
    {35, XK_p},
    {37, XK_l},
    {38, XK_j},
    {40, XK_k},
    {45, XK_n},
    {46, XK_m},
    // digits
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {25, XK_9},
    {26, XK_7},
    {28, XK_8},
    {29, XK_0},
    // punctuation
    {24, XK_equal},
    {27, XK_minus},
    {30, XK_bracketright},
    {33, XK_bracketleft},
    {39, XK_apostrophe},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {47, XK_period},
    {50, XK_grave},
    // named keys
    {36, XK_Return},
    {48, XK_Tab},
    {49, XK_space},
    {51, XK_BackSpace},
    {53, XK_Escape},
    {117, XK_Delete},
    {115, XK_Home},
    {119, XK_End},
    {116, XK_Page_Up},
    {121, XK_Page_Down},
    {123, XK_Left},
    {124, XK_Right},
    {125, XK_Down},
    {126, XK_Up},
    // function keys
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
};

struct ModifierMapping {
  std::uint64_t flag;
  unsigned long keysym;  // 0: nothing on X
};

// In press order; the flag values are those of the key-name parser.
constexpr ModifierMapping modifierMappings[] = {
    {0x00100000, XK_Control_L},  // Command
    {0x00040000, XK_Control_L},  // Control
    {0x01000000, XK_Super_L},    // Super
    {0x00080000, XK_Alt_L},      // Option
    {0x00020000, XK_Shift_L},    // Shift
    {0x00800000, 0},             // fn
};

}  // namespace

std::optional<unsigned long> keysymForVirtualKey(std::uint16_t code) {
  for (const auto& k : keyMappings)
    if (k.code == code) return k.keysym;
  return std::nullopt;
}

std::vector<unsigned long> modifierKeysyms(std::uint64_t flags) {
  std::vector<unsigned long> out;
  for (const auto& m : modifierMappings)
    if ((flags & m.flag) && m.keysym && std::find(out.begin(), out.end(), m.keysym) == out.end())
      out.push_back(m.keysym);
  return out;
}

std::optional<unsigned long> keysymForCharacter(char32_t c) {
  switch (c) {
    case U'\t':
      return XK_Tab;
    case U'\r':
      return XK_Return;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x80 && c < 0xA0)) return std::nullopt;  // controls type nothing
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  if (c < 0x100) return static_cast<unsigned long>(c);  // Latin-1 keysyms are the code points
  return 0x01000000UL | static_cast<unsigned long>(c);
}

}  // namespace vellora::x11
