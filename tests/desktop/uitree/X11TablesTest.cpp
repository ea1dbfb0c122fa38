// The X11 backend's tables: every key name reaches a keysym, modifiers map
// as the bot expects on Linux, and AT-SPI roles read in the helper's
// vocabulary. Need no desktop.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>

#include "input/Keys.h"
#include "platform/x11/AtSpiRoles.h"
#include "platform/x11/X11KeyCodes.h"

namespace vellora {
namespace {

TEST(X11TablesTest, EveryKeyNameHasAKeysym) {
  std::set<unsigned long> keysyms;
  for (const auto& [name, code] : Keys::codes()) {
    SCOPED_TRACE(name);
    auto keysym = x11::keysymForVirtualKey(code);
    ASSERT_TRUE(keysym.has_value());
    keysyms.insert(*keysym);
  }
  EXPECT_EQ(keysyms.size(), 73u);  // one per distinct code
  static const struct {
    const char* name;
    unsigned long keysym;
  } cases[] = {{"a", XK_a},
               {"5", XK_5},
               {"`", XK_grave},
               {"return", XK_Return},
               {"delete", XK_BackSpace},
               {"forwarddelete", XK_Delete},
               {"pageup", XK_Page_Up},
               {"f3", XK_F3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(x11::keysymForVirtualKey(*Keys::code(c.name)), c.keysym);
  }
  EXPECT_FALSE(x11::keysymForVirtualKey(10).has_value());
}

TEST(X11TablesTest, CommandIsControlAndFnAddsNothing) {
  using namespace Keys::flags;
  static const struct {
    std::uint64_t flags;
    std::vector<unsigned long> keysyms;
  } cases[] = {
      {command, {XK_Control_L}},
      {command | control, {XK_Control_L}},
      {option | shift, {XK_Alt_L, XK_Shift_L}},
      {command | shift, {XK_Control_L, XK_Shift_L}},
      {secondaryFn, {}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(x11::modifierKeysyms(c.flags), c.keysyms);
  }
}

TEST(X11TablesTest, RolesReadInTheHelpersVocabulary) {
  namespace role = x11::atspi::role;
  constexpr std::uint64_t singleLine = 1ull << x11::atspi::state::singleLine;
  static const struct {
    std::uint32_t atspiRole;
    std::uint64_t states;
    bool toplevel;
    const char* name;
  } cases[] = {
      {role::frame, 0, false, "AXWindow"},
      {role::dialog, 0, false, "AXWindow"},
      {role::window, 0, false, "AXWindow"},
      {role::alert, 0, true, "AXWindow"},
      {role::alert, 0, false, "AXAlert"},
      {39, 0, false, "AXGroup"},  // panel
      {20, 0, false, "AXGroup"},
      {85, 0, false, "AXGroup"},  // filler, section
      {43, 0, false, "AXButton"},
      {role::checkBox, 0, false, "AXCheckBox"},
      {role::text, singleLine, false, "AXTextField"},
      {role::text, 0, false, "AXTextArea"},
      {role::entry, 0, false, "AXTextField"},
      {29, 0, false, "AXStaticText"},  // label
      {role::application, 0, false, "AXApplication"},
      {129, 0, false, "AXMenuButton"},
      {130, 0, false, "AXUnknown"},
      {100000, 0, false, "AXUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atspiRole);
    EXPECT_EQ(x11::atspi::roleName(c.atspiRole, c.states, c.toplevel), c.name);
  }
}

}  // namespace
}  // namespace vellora
