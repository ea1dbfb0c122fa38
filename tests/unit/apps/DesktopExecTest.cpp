// How a desktop entry's Exec line becomes the argument list that is run
// directly: quoting, field codes, and nothing from outside the entry but
// the switch that asks a browser for its accessibility tree.
#include <gtest/gtest.h>

#include "platform/x11/X11DesktopExec.h"
#include "platform/x11/X11LaunchEnvironment.h"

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

TEST(DesktopExecTest, ChromiumBrowsersAreAskedForTheirTreeOnTheirCommandLine) {
  using Line = std::vector<std::string>;
  static const struct {
    Line args;
    const char* program;
    Line started;
  } cases[] = {
      {{"chromium", "--no-sandbox", "page.html"},
       "/usr/bin/chromium",
       {"chromium", "--force-renderer-accessibility", "--no-sandbox", "page.html"}},
      // Named by where it was found, or by its path in the entry.
      {{"browser"}, "/usr/bin/google-chrome-stable", {"browser", "--force-renderer-accessibility"}},
      {{"/opt/brave/brave-browser"},
       "/opt/brave/brave-browser",
       {"/opt/brave/brave-browser", "--force-renderer-accessibility"}},
      // Asked for once.
      {{"chromium", "--force-renderer-accessibility"},
       "/usr/bin/chromium",
       {"chromium", "--force-renderer-accessibility"}},
      // Other programs, those with a Chromium browser as an argument among
      // them, start as their entry says.
      {{"firefox-esr", "chromium"}, "/usr/bin/firefox-esr", {"firefox-esr", "chromium"}},
      {{"chromium-wrapper"}, "/usr/local/bin/chromium-wrapper", {"chromium-wrapper"}},
      {{"env", "chromium"}, "/usr/bin/env", {"env", "chromium"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(launchArguments(c.args, c.program), c.started);
  }
}

}  // namespace
}  // namespace vellora::x11
