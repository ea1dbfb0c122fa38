// The X11 backend's tables: every key name reaches a keysym, modifiers map
// as the bot expects on Linux, AT-SPI roles read in the helper's
// vocabulary, and toolkits' extents placed on their X windows (figures
// measured on real applications). Need no desktop.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <set>

#include "input/Keys.h"
#include "platform/x11/AtSpiRoles.h"
#include "platform/x11/AtSpiUnits.h"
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

TEST(AtSpiUnitsTest, EachToolkitsToplevelIsPlacedOnTheXWindowThatShowsIt) {
  using x11::XClient;
  // gnome-text-editor (GTK 4.8, a 5-pixel resize margin inside its
  // window), zenity (GTK 3) at scales 1 and 2 with openbox's decorations,
  // featherpad (Qt 5) reporting its client area.
  const XClient gte{1, 10, {786, 0, 700, 520}, {786, 0, 700, 520}, {}, "New Document - Text Editor", true, false};
  const XClient zenity1{2, 11, {879, 500, 164, 120}, {878, 480, 166, 141}, {}, "Information", true, false};
  const XClient zenity2{3, 12, {773, 440, 376, 240}, {772, 420, 378, 261}, {}, "Question", true, false};
  const XClient qt{4, 13, {1, 561, 700, 500}, {0, 541, 702, 525}, {}, "Untitled", true, false};
  XClient shadowed = gte;  // a composited GTK 4 window with its shadow property
  shadowed.id = 5;
  shadowed.client = {100, 100, 740, 560};
  shadowed.frame = {120, 110, 700, 520};
  shadowed.shadow = std::vector<long>{20, 20, 10, 30};
  shadowed.title = "Shadowed";
  const x11::Units gtk4 = x11::unitsOf("GTK", "4.8.3"), gtk3 = x11::unitsOf("gtk", "3.24.38"),
                   qt5 = x11::unitsOf("Qt", "5.15.8");
  EXPECT_TRUE(gtk4.toplevelRelative && gtk4.classNames);
  EXPECT_FALSE(gtk3.toplevelRelative || gtk3.classNames || qt5.toplevelRelative);
  const std::vector<XClient> all{gte, zenity1, zenity2, qt, shadowed};

  static const struct {
    const char* name;
    int units;  // 4, 3 or 5
    Rect reported;
    std::string title;
    std::uint32_t window;
    Rect child;     // a child's reported extents
    Rect expected;  // in root pixels
  } cases[] = {
      {"GTK 4 inside its margin",
       4,
       {0, 0, 690, 510},
       "New Document - Text Editor",
       1,
       {655, 11, 24, 24},
       {1446, 16, 24, 24}},
      {"GTK 4 inside its shadow", 4, {0, 0, 700, 520}, "Shadowed", 5, {0, 0, 10, 10}, {120, 110, 10, 10}},
      {"GTK 3 at scale 1", 3, {878, 480, 166, 141}, "Information", 2, {890, 510, 40, 20}, {890, 510, 40, 20}},
      {"GTK 3 at scale 2", 3, {386, 210, 189, 131}, "Question", 3, {400, 300, 30, 10}, {800, 600, 60, 20}},
      {"Qt client area", 5, {1, 561, 700, 500}, "Untitled", 4, {7, 561, 30, 22}, {7, 561, 30, 22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const x11::Units& u = c.units == 4 ? gtk4 : c.units == 3 ? gtk3 : qt5;
    auto p = x11::place(u, c.reported, c.title, all);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->window, c.window);
    for (const auto& x : all)
      if (x.id == c.window) {
        EXPECT_EQ(p->frame, x.frame);
      }
    EXPECT_EQ(x11::toRoot(*p, c.child), c.expected);
    Point back = x11::toApplication(*p, {c.expected.x, c.expected.y});
    EXPECT_EQ(back, (Point{c.child.x, c.child.y}));
  }
  // A GTK 4 toplevel says nothing of its position: a window of the same
  // size with another title is not it, and no window fits a size none has.
  EXPECT_FALSE(x11::place(gtk4, {0, 0, 690, 510}, "Another Document", all).has_value());
  EXPECT_FALSE(x11::place(gtk3, {10, 10, 300, 300}, "Information", all).has_value());
}

TEST(AtSpiUnitsTest, OnlyCapitalisedIdentifiersOfTwoWordsAreClassNames) {
  for (const char* name : {"GtkMenuButton", "AdwTabBar", "EditorSourceView", "GtkScrollbar", "Gtk4Box"})
    EXPECT_TRUE(x11::isClassName(name)) << name;
  for (const char* name : {"Open", "OK", "New Document", "iPhone", "", "Menu Button", "PDFViewer", "Save/Restore"})
    EXPECT_FALSE(x11::isClassName(name)) << name;
}

}  // namespace
}  // namespace vellora
