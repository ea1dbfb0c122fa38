// Permission status, the settings links and the applications a person adds
// to the privacy lists.
#include <gtest/gtest.h>

#include "apps/Apps.h"
#include "permissions/Permissions.h"
#include "tests/unit/permissions/Scene.h"

namespace vellora {
namespace {

using test::app;
using test::window;

class StatusTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  const std::string host = Apps::hostBundleIdentifier();
  const pid_t own = desktop.workspace.ownPid();
};

TEST_F(StatusTest, GrantedSetFollowsTheSystemAnswersAndForeignTitles) {
  static const struct {
    const char* name;
    bool trusted;
    bool preflight;
    std::vector<WindowInfo> windows;
    PermissionSet expected;
  } cases[] = {
      {"accessibility only, nothing on screen", true, false, {}, {Permission::accessibility}},
      {"both system answers yes", true, true, {}, {Permission::accessibility, Permission::screenRecording}},
      {"preflight no, foreign titled window",
       false,
       false,
       {window(1, 10, {0, 0, 50, 50}, "Notes")},
       {Permission::screenRecording}},
      {"preflight no, window of a process with no application",
       false,
       false,
       {window(1, 77, {0, 0, 50, 50}, "Unregistered")},
       {Permission::screenRecording}},
      {"preflight no, application without identifier",
       false,
       false,
       {window(1, 12, {0, 0, 50, 50}, "Bare")},
       {Permission::screenRecording}},
      {"preflight no, only host and own windows",
       false,
       false,
       {window(1, 20, {0, 0, 50, 50}, "Host"), window(2, 21, {0, 0, 50, 50}, "Host helper"),
        window(3, 99999, {0, 0, 50, 50}, "Own panel")},
       {}},
      {"preflight no, untitled and non-zero layer windows",
       false,
       false,
       {window(1, 10, {0, 0, 50, 50}, ""), window(2, 10, {0, 0, 50, 50}, "Menu", 25)},
       {}},
      {"host window first, foreign one behind it",
       false,
       false,
       {window(1, 20, {0, 0, 50, 50}, "Host"), window(2, 10, {0, 0, 50, 50}, "Notes")},
       {Permission::screenRecording}},
      {"identifier merely starting with the host's",
       false,
       false,
       {window(1, 22, {0, 0, 50, 50}, "Lookalike")},
       {Permission::screenRecording}},
  };
  desktop.workspace.setRunning({app(10, "org.example.Notes"), app(12, std::nullopt), app(20, host),
                                app(21, host + ".helper"), app(22, host + "x.tool")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.accessibility.trusted = c.trusted;
    desktop.capture.allowed = c.preflight;
    test::setWindows(desktop, c.windows);
    EXPECT_EQ(Permissions::granted(platform), c.expected);
  }
}

TEST_F(StatusTest, UnreadableWindowListProvesNothing) {
  desktop.accessibility.trusted = false;
  desktop.capture.allowed = false;
  desktop.windows.setDescriptions(std::nullopt);
  EXPECT_TRUE(Permissions::granted(platform).empty());
}

TEST_F(StatusTest, SettingsLinksDifferOnlyInTheirAnchors) {
  EXPECT_EQ(Permissions::settingsURL(Permission::accessibility),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  EXPECT_EQ(Permissions::settingsURL(Permission::screenRecording),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

TEST_F(StatusTest, ScreenRecordingGoesToTheEnclosingApplicationThreeLevelsUp) {
  static const struct {
    const char* own;
    const char* accessibility;
    const char* screenRecording;
  } cases[] = {
      {"/opt/Vellora.app/Contents/Helpers/VelloraComputerUse.app",
       "/opt/Vellora.app/Contents/Helpers/VelloraComputerUse.app", "/opt/Vellora.app"},
      {"/opt/Vellora.app/lib/helpers/VelloraComputerUse", "/opt/Vellora.app/lib/helpers/VelloraComputerUse",
       "/opt/Vellora.app"},
      {"/opt/vellora/lib/helpers/VelloraComputerUse", "/opt/vellora/lib/helpers/VelloraComputerUse",
       "/opt/vellora/lib/helpers/VelloraComputerUse"},
      {"/opt/Vellora.app/helpers/VelloraComputerUse", "/opt/Vellora.app/helpers/VelloraComputerUse",
       "/opt/Vellora.app/helpers/VelloraComputerUse"},
      {"/usr/bin/VelloraComputerUse", "/usr/bin/VelloraComputerUse", "/usr/bin/VelloraComputerUse"},
      {"/a/Host.app/b/c/Helper.app/", "/a/Host.app/b/c/Helper.app/", "/a/Host.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    EXPECT_EQ(Permissions::appURL(Permission::accessibility, c.own), c.accessibility);
    EXPECT_EQ(Permissions::appURL(Permission::screenRecording, c.own), c.screenRecording);
  }
}

TEST_F(StatusTest, OwnLocationIsThisExecutable) {
  std::string location = Permissions::ownLocation();
  ASSERT_FALSE(location.empty());
  EXPECT_EQ(location.front(), '/');
  EXPECT_NE(location.find("test_permissions"), std::string::npos) << location;
}

}  // namespace
}  // namespace vellora
