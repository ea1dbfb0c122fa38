// How a desktop entry's Exec line becomes the argument list that is run
// directly: quoting, field codes, and nothing from outside the entry.
#include <gtest/gtest.h>

#include "platform/x11/X11DesktopExec.h"

namespace vellora::x11 {
namespace {

using Args = std::optional<std::vector<std::string>>;

TEST(DesktopExecTest, SplitsQuotesAndExpandsOnlyTheEntrysOwnValues) {
  const DesktopExecValues values{"Text Editor", "accessories-text-editor"};
  static const struct {
    const char* exec;
    Args expected;
  } cases[] = {
      {"gedit", Args{{"gedit"}}},
      {"  gedit   --new-window\t", Args{{"gedit", "--new-window"}}},
      {"gedit %U", Args{{"gedit"}}},
      {"gedit %f %F %u %U %d %D %n %N %v %m %k", Args{{"gedit"}}},
      {"app --file=%f --x", Args{{"app", "--file=", "--x"}}},
      {"app %i", Args{{"app", "--icon", "accessories-text-editor"}}},
      {"app --title=%c", Args{{"app", "--title=Text Editor"}}},
      {"app %c", Args{{"app", "Text Editor"}}},
      {"app 100%%", Args{{"app", "100%"}}},
      {"app %", Args{{"app", "%"}}},
      {"app %z", Args{{"app"}}},
      {R"("/opt/My App/bin/app" --flag)", Args{{"/opt/My App/bin/app", "--flag"}}},
      {R"(app "a \"quoted\" \$HOME \`x\` \\ \n")", Args{{"app", R"(a "quoted" $HOME `x` \ \n)"}}},
      {R"(app "%U")", Args{{"app", "%U"}}},
      {R"(app "")", Args{{"app", ""}}},
      {R"(app pre"fix suf"fix)", Args{{"app", "prefix suffix"}}},
      {R"(sh -c 'echo $HOME; rm -rf /')", Args{{"sh", "-c", "echo $HOME; rm -rf /"}}},
      {R"(app a\ b)", Args{{"app", "a b"}}},
      {"app ; rm -rf ~ | cat > x", Args{{"app", ";", "rm", "-rf", "~", "|", "cat", ">", "x"}}},
      {R"(app "unclosed)", std::nullopt},
      {"app 'unclosed", std::nullopt},
      {"", std::nullopt},
      {"   %U  %f ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(desktopExecArguments(c.exec, values), c.expected);
  }
}

TEST(DesktopExecTest, IconCodeWithoutAnIconAndNameCodeWithoutANameVanish) {
  EXPECT_EQ(desktopExecArguments("app %i %c --x", {}), (Args{{"app", "--x"}}));
  EXPECT_EQ(desktopExecArguments("app x%i", {"N", "I"}), (Args{{"app", "x"}}));
}

TEST(DesktopExecTest, DesktopIdsJoinSubfoldersWithDashesAndDropTheEnding) {
  EXPECT_EQ(desktopIdOf("org.gnome.Calculator.desktop"), "org.gnome.Calculator");
  EXPECT_EQ(desktopIdOf("kde/konsole.desktop"), "kde-konsole");
  EXPECT_EQ(desktopIdOf("plain"), "plain");
}

}  // namespace
}  // namespace vellora::x11
