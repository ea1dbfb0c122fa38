// The app directory on the simulated desktop: pass order, folders, own
// identifiers, the list's entries and starting an installed application on
// the simulated clock.
#include <gtest/gtest.h>

#include "apps/Apps.h"
#include "platform/sim/SimDesktop.h"
#include "wire/HelperError.h"

namespace vellora {
namespace {

using nlohmann::json;

RunningApp running(pid_t pid, std::optional<std::string> id, std::optional<std::string> name,
                   std::optional<std::string> exe = std::nullopt, int policy = activation::regular) {
  RunningApp a;
  a.pid = pid;
  a.bundleIdentifier = std::move(id);
  a.localizedName = std::move(name);
  a.executablePath = std::move(exe);
  a.activationPolicy = policy;
  return a;
}

class AppsTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  const std::string host = Apps::hostBundleIdentifier();

  void SetUp() override { desktop.workspace.useLoop(desktop.loop); }

  ResolvedApp resolve(const std::string& word) { return Apps::resolve(platform, word); }

  // The error a call fails with, as "code: message"; "ok" when it succeeds.
  template <typename F>
  static std::string failure(F&& f) {
    try {
      f();
    } catch (const HelperError& e) {
      return e.code() + ": " + e.message();
    }
    return "ok";
  }
  void install(const std::string& path, std::optional<std::string> id,
               std::optional<sim::SimWorkspace::Launch> launch = std::nullopt) {
    desktop.workspace.install(path, {std::move(id), std::nullopt, std::move(launch)});
  }
};

TEST_F(AppsTest, EarlierPassesWinOverEarlierListPositions) {
  desktop.workspace.setRunning({
      running(10, "org.one", "Notes", "/usr/bin/one"),
      running(11, "org.two", "/usr/bin/three", "/usr/bin/two"),
      running(12, "Notes", "Other", "/usr/bin/notes"),
      running(13, "org.three", "Three", "/usr/bin/three"),
  });
  static const struct {
    const char* word;
    pid_t pid;
  } cases[] = {
      {"Notes", 12},           // identifier beats an earlier localized name
      {"/usr/bin/three", 13},  // executable beats an earlier localized name
      {"/usr/bin/one", 10},   {"Other", 12}, {"org.two", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(resolve(c.word).pid, c.pid);
    EXPECT_EQ(Apps::resolveRunning(platform, c.word).pid, c.pid);
  }
}

TEST_F(AppsTest, MatchingIsExactAndCaseSensitive) {
  desktop.workspace.setRunning({running(10, "org.gnome.Calculator", "Calculator", "/usr/bin/gnome-calculator")});
  for (const char* word : {"calculator", "CALCULATOR", "Calculator ", " Calculator", "org.gnome.calculator",
                           "gnome-calculator", "/usr/bin/", "", "Calc"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(failure([&] { resolve(word); }), std::string("app-not-found: No app matches ") + word);
  }
}

TEST_F(AppsTest, AppEndingFindsTheInstalledBundleNotTheRunningApp) {
  desktop.workspace.setRunning({running(10, "com.apple.calculator", "Calculator")});
  install("/System/Applications/Calculator.app", "com.apple.calculator");
  EXPECT_EQ(resolve("Calculator"), (ResolvedApp{"com.apple.calculator", "Calculator", 10}));
  EXPECT_EQ(resolve("Calculator.app"), (ResolvedApp{"com.apple.calculator", "Calculator", 0}));
  // The ending is case-sensitive, so this one gets a second ending appended.
  EXPECT_EQ(failure([&] { resolve("Calculator.APP"); }), "app-not-found: No app matches Calculator.APP");
}

TEST_F(AppsTest, InstalledBundlesAreFoundAtTheTopLevelOfTheFoldersInOrder) {
  install("/Users/person/Applications/Editor.app", "org.home.editor");
  install("/Applications/Editor.app", "org.system.editor");
  install("/System/Applications/Utilities/Terminal.app", "com.apple.Terminal");
  install("/Applications/Utilities/Console.app", "com.apple.Console");
  install("/Users/person/Applications/Mine.app", "org.home.mine");
  install("/Applications/Broken.app", std::nullopt);
  desktop.workspace.install("/Applications/Twice.app", {"org.twice", "Twice.app Beta.app", std::nullopt});
  desktop.workspace.makeUnlistable("/System/Applications");
  install("/System/Applications/Hidden.app", "org.hidden");

  static const struct {
    const char* word;
    const char* expected;  // "appId name", or the failure
  } cases[] = {
      {"Editor", "org.system.editor Editor"},
      {"Editor.app", "org.system.editor Editor"},
      {"Terminal", "com.apple.Terminal Terminal"},
      {"Mine", "org.home.mine Mine"},
      {"Twice", "org.twice Twice Beta"},
      {"Console", "app-not-found: No app matches Console"},
      {"Utilities/Console", "app-not-found: No app matches Utilities/Console"},
      {"Hidden", "app-not-found: No app matches Hidden"},
      {"Broken", "app-not-found: No app matches Broken"},
      {"../Applications/Editor", "app-not-found: No app matches ../Applications/Editor"},
      {"Editor.app; rm -rf ~", "app-not-found: No app matches Editor.app; rm -rf ~"},
      {".app", "app-not-found: No app matches .app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::string got = failure([&] {
      auto r = resolve(c.word);
      EXPECT_EQ(r.pid, 0);
      throw HelperError(r.appId, r.name);
    });
    // A success comes back through the same channel as "appId: name".
    std::string expected = c.expected;
    if (expected.find(": ") == std::string::npos) expected.replace(expected.find(' '), 1, ": ");
    EXPECT_EQ(got, expected);
  }
  EXPECT_TRUE(desktop.workspace.openedApplications().empty());
}

TEST_F(AppsTest, TheWorkspaceIndexAnswersForIdentifiersItKnows) {
  install("/Opt/Somewhere/Mail Client.app", "org.mail");
  EXPECT_EQ(resolve("org.mail"), (ResolvedApp{"org.mail", "Mail Client", 0}));
  // An index entry whose bundle carries another identifier is not taken.
  desktop.workspace.setLocation("org.stale", "/Opt/Somewhere/Mail Client.app");
  EXPECT_EQ(failure([&] { resolve("org.stale"); }), "app-not-found: No app matches org.stale");
}

TEST_F(AppsTest, OwnIdentifiersAreRefusedRunningOrInstalled) {
  desktop.workspace.setRunning({
      running(20, host, "Vellora"),
      running(21, host + ".helper", "Vellora Helper"),
      running(22, host + "x", "Lookalike"),
      running(23, "pre." + host, "Prefixed"),
  });
  install("/Applications/Vellora Tools.app", host + ".tools");
  const std::string refused = "refused-own-window: Vellora's own windows cannot be controlled";
  for (const std::string& word : {host, host + ".helper", std::string("Vellora"), std::string("Vellora Helper"),
                                  std::string("Vellora Tools"), host + ".tools"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(failure([&] { resolve(word); }), refused);
    EXPECT_EQ(failure([&] { Apps::resolveRunning(platform, word); }), refused);
  }
  EXPECT_EQ(resolve("Lookalike").pid, 22);
  EXPECT_EQ(resolve("Prefixed").pid, 23);

  EXPECT_TRUE(Apps::isOwn(platform, 20));
  EXPECT_TRUE(Apps::isOwn(platform, 21));
  EXPECT_FALSE(Apps::isOwn(platform, 22));
  EXPECT_FALSE(Apps::isOwn(platform, 23));
  EXPECT_TRUE(Apps::isOwn(platform, desktop.workspace.ownPid()));
  EXPECT_FALSE(Apps::isOwn(platform, 4242));

  json apps = Apps::list(platform);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["appId"], host + "x");
  EXPECT_EQ(apps[1]["appId"], "pre." + host);
}

TEST_F(AppsTest, WholeComputerResolvesButIsNoAppToActOn) {
  desktop.workspace.setRunning({running(30, "whole-computer-ish", "whole-computer")});
  EXPECT_EQ(resolve("whole-computer"), (ResolvedApp{"whole-computer", "this computer", 0}));
  EXPECT_EQ(failure([&] { Apps::resolveRunning(platform, "whole-computer"); }),
            "bad-request: name the app this action is for");
  EXPECT_EQ(failure([&] { resolve("Whole-Computer"); }), "app-not-found: No app matches Whole-Computer");
}

TEST_F(AppsTest, PoliciesDecideWhatIsListedAndWhatResolves) {
  desktop.workspace.setRunning({
      running(40, "org.menu.extra", "Menu Extra", std::nullopt, activation::accessory),
      running(41, "org.daemon", "Daemon", std::nullopt, activation::prohibited),
      running(42, "org.regular", "Regular"),
  });
  EXPECT_EQ(resolve("Menu Extra").pid, 40);
  EXPECT_EQ(resolve("org.menu.extra").pid, 40);
  EXPECT_EQ(failure([&] { resolve("Daemon"); }), "app-not-found: No app matches Daemon");
  json apps = Apps::list(platform);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["appId"], "org.regular");
}

TEST_F(AppsTest, AppsWithoutIdentifierFallBackToExecutableThenPid) {
  desktop.workspace.setRunning({
      running(50, std::nullopt, std::nullopt),
      running(51, std::nullopt, "Tool", "/opt/tool/bin/tool"),
  });
  EXPECT_EQ(Apps::checked(running(50, std::nullopt, std::nullopt)), (ResolvedApp{"pid:50", "app", 50}));
  EXPECT_EQ(resolve("/opt/tool/bin/tool"), (ResolvedApp{"/opt/tool/bin/tool", "Tool", 51}));
  // The pid form is a name for the peer to show, not a word that finds it.
  EXPECT_EQ(failure([&] { resolve("pid:50"); }), "app-not-found: No app matches pid:50");
  json apps = Apps::list(platform);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0], (json{{"appId", ""}, {"name", ""}, {"frontmost", false}, {"windows", json::array()}}));
  EXPECT_EQ(apps[1]["appId"], "/opt/tool/bin/tool");
}

TEST_F(AppsTest, ListGivesEachAppItsLayerZeroWindowsFrontToBack) {
  auto front = running(60, "org.front", "Front");
  front.isActive = true;
  desktop.workspace.setRunning({running(61, "org.back", "Back"), front});
  auto w = [](std::uint32_t id, pid_t pid, json bounds, int layer = 0, double alpha = 1) {
    return json{{"kCGWindowNumber", id},
                {"kCGWindowOwnerPID", pid},
                {"kCGWindowBounds", bounds},
                {"kCGWindowLayer", layer},
                {"kCGWindowName", "w" + std::to_string(id)},
                {"kCGWindowAlpha", alpha}};
  };
  auto b = [](double x, double y, double wd, double h) {
    return json{{"X", x}, {"Y", y}, {"Width", wd}, {"Height", h}};
  };
  desktop.windows.setDescriptions(json::array({
      w(1, 60, b(0, 0, 100, 50)),
      w(2, 61, b(5.5, 6.5, 7.25, 8)),
      w(3, 60, b(0, 0, 10, 10), 101),  // a menu of the front app
      w(4, 60, b(200, 100, -50, -20), 0, 0.0),
      w(5, 77, b(0, 0, 1, 1)),
  }));
  json apps = Apps::list(platform);
  EXPECT_EQ(apps, json::parse(R"([
    {"appId":"org.back","name":"Back","frontmost":false,
     "windows":[{"window":2,"title":"w2","bounds":[5.5,6.5,7.25,8.0]}]},
    {"appId":"org.front","name":"Front","frontmost":true,
     "windows":[{"window":1,"title":"w1","bounds":[0.0,0.0,100.0,50.0]},
                {"window":4,"title":"w4","bounds":[150.0,80.0,50.0,20.0]}]}
  ])"));
}

TEST_F(AppsTest, StartsAnInstalledAppAndWaitsOnTheSimulatedClock) {
  struct Case {
    const char* what;
    std::optional<double> answersAfter;
    std::optional<double> startsAfter;
    bool starts;
    double elapsedAtLeast;
    double elapsedAtMost;
  };
  static const Case cases[] = {
      {"answers and starts at once", 0.0, 0.0, true, 0.0, 0.01},
      {"starts three seconds after answering", 0.0, 3.0, true, 3.0, 3.11},
      {"starts just inside the poll", 1.0, 5.9, true, 5.9, 6.01},
      {"answers late, starts later", 8.0, 12.0, true, 12.0, 12.11},
      {"never answers, starts during the wait", std::nullopt, 2.0, true, 10.0, 10.01},
      {"never answers, starts during the poll", std::nullopt, 14.0, true, 14.0, 14.11},
      {"answers, never starts", 0.5, std::nullopt, false, 5.5, 5.61},
      {"never answers, never starts", std::nullopt, std::nullopt, false, 15.0, 15.11},
      {"starts just after the poll", 0.0, 5.15, false, 5.0, 5.11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimDesktop d;
    Platform p = d.platform();
    d.workspace.useLoop(d.loop);
    d.workspace.install("/Applications/Maps.app", {"com.apple.Maps", std::nullopt,
                                                   sim::SimWorkspace::Launch{running(70, "com.apple.Maps", "Maps"),
                                                                             c.startsAfter, c.answersAfter}});
    double started = d.loop.now();
    std::string outcome;
    try {
      auto r = Apps::resolveRunning(p, "Maps");
      EXPECT_EQ(r, (ResolvedApp{"com.apple.Maps", "Maps", 70}));
      outcome = "running";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code(), "app-not-found");
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.starts ? "running" : "Maps did not start");
    double elapsed = d.loop.now() - started;
    EXPECT_GE(elapsed, c.elapsedAtLeast - 1e-9);
    EXPECT_LE(elapsed, c.elapsedAtMost);
    EXPECT_EQ(d.workspace.openedApplications(), std::vector<std::string>{"/Applications/Maps.app"});
  }
}

TEST_F(AppsTest, DidNotStartNamesTheAppButNoMatchKeepsTheCallersWord) {
  desktop.workspace.install("/Applications/Chess Game.app",
                            {"com.apple.Chess", "Chess Game.app",
                             sim::SimWorkspace::Launch{running(80, "com.apple.Chess", "Chess"), std::nullopt}});
  EXPECT_EQ(failure([&] { Apps::resolveRunning(platform, "Chess Game.app"); }),
            "app-not-found: Chess Game did not start");
  // Installed in a folder but unknown to the workspace's index: nothing to open.
  install("/Applications/Orphan.app", "org.orphan");
  desktop.workspace.setLocation("org.orphan", std::nullopt);
  EXPECT_EQ(resolve("Orphan").appId, "org.orphan");
  EXPECT_EQ(failure([&] { Apps::resolveRunning(platform, "Orphan"); }), "app-not-found: No app matches Orphan");
  EXPECT_EQ(failure([&] { Apps::resolveRunning(platform, "Nothing"); }), "app-not-found: No app matches Nothing");
  EXPECT_EQ(desktop.workspace.openedApplications(), std::vector<std::string>{"/Applications/Chess Game.app"});
}

TEST_F(AppsTest, ARunningAppIsNotStartedAgain) {
  desktop.workspace.setRunning({running(90, "com.apple.Maps", "Maps")});
  install("/Applications/Maps.app", "com.apple.Maps");
  EXPECT_EQ(Apps::resolveRunning(platform, "com.apple.Maps").pid, 90);
  EXPECT_TRUE(desktop.workspace.openedApplications().empty());
  EXPECT_EQ(desktop.loop.now(), 0.0);
}

// Installed applications as a freedesktop desktop names them: the program
// each runs and the forms of its Name, beside the identifier and file name.
class AppWordsTest : public AppsTest {
 protected:
  void SetUp() override {
    AppsTest::SetUp();
    word("/Applications/org.gnome.TextEditor.app", "org.gnome.TextEditor", "gnome-text-editor",
         {"Text Editor", "Texteditor", "Éditeur de texte"});
    word("/Applications/org.gnome.gedit.app", "org.gnome.gedit", "gedit", {"gedit", "Text Editor"});
    word("/Applications/debian-xterm.app", "debian-xterm", "xterm", {"XTerm"});
    word("/Applications/featherpad.app", "featherpad", "featherpad", {"FeatherPad"});
    word("/Applications/libreoffice-startcenter.app", "libreoffice-startcenter", "libreoffice",
         {"LibreOffice Start Center"});
    word("/Applications/libreoffice-writer.app", "libreoffice-writer", "libreoffice", {"LibreOffice Writer"});
    // Named after another one's program: the program pass comes first.
    word("/Applications/xterm-notes.app", "org.notes", "notes", {"xterm"});
    word("/Users/person/Applications/org.mozilla.firefox.app", "org.mozilla.firefox", "firefox-esr", {"Firefox ESR"});
  }
  void word(const std::string& path, const std::string& id, const std::string& program,
            std::vector<std::string> names) {
    sim::SimWorkspace::Bundle b{id, names.front(), std::nullopt};
    b.programName = program;
    b.names = std::move(names);
    desktop.workspace.install(path, std::move(b));
  }
};

TEST_F(AppWordsTest, WordsAPersonUsesNameInstalledAppsInPassOrder) {
  static const struct {
    const char* word;
    const char* appId;  // nullptr: no app matches
    const char* why;
  } cases[] = {
      {"org.gnome.TextEditor", "org.gnome.TextEditor", "identifier"},
      {"org.gnome.TextEditor.app", "org.gnome.TextEditor", "file name"},
      {"gnome-text-editor", "org.gnome.TextEditor", "program"},
      {"Text Editor", "org.gnome.TextEditor", "shown name beats another entry's untranslated one"},
      {"Texteditor", "org.gnome.TextEditor", "translated name"},
      {"Éditeur de texte", "org.gnome.TextEditor", "translated name"},
      {"gedit", "org.gnome.gedit", "program and name"},
      {"xterm", "debian-xterm", "program beats another entry's shown name"},
      {"XTerm", "debian-xterm", "shown name"},
      {"featherpad", "featherpad", "identifier"},
      {"FeatherPad", "featherpad", "shown name"},
      {"libreoffice", "libreoffice-startcenter", "the first entry running the program"},
      {"LibreOffice Writer", "libreoffice-writer", "shown name"},
      {"Firefox ESR", "org.mozilla.firefox", "shown name in the last folder"},
      {"firefox-esr", "org.mozilla.firefox", "program"},
      {"Firefox", nullptr, "no entry is named so"},
      {"firefox", nullptr, "no entry runs it"},
      {"text editor", nullptr, "case counts"},
      {"/usr/bin/gnome-text-editor", nullptr, "the program's path is no installed word"},
      {"Text", nullptr, "whole names only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + ": " + c.why);
    if (c.appId) {
      EXPECT_EQ(resolve(c.word).appId, c.appId);
    } else {
      EXPECT_EQ(failure([&] { resolve(c.word); }), std::string("app-not-found: No app matches ") + c.word);
    }
  }
}

TEST_F(AppWordsTest, TheNameResolveAnswersResolvesBackToTheSameApp) {
  for (const char* word : {"gnome-text-editor", "Texteditor", "xterm", "featherpad", "libreoffice-writer",
                           "firefox-esr", "org.gnome.gedit"}) {
    SCOPED_TRACE(word);
    ResolvedApp first = resolve(word);
    ResolvedApp again = resolve(first.name);
    EXPECT_EQ(again.appId, first.appId) << first.name;
  }
}

TEST_F(AppWordsTest, RunningAppsStillWinAndAreNotStartedAgainThroughAnInstalledWord) {
  // The running editor is found by its name before any installed word.
  desktop.workspace.setRunning({running(40, "org.other", "xterm"),
                                running(41, "org.gnome.TextEditor", "Text Editor", "/usr/bin/gnome-text-editor")});
  EXPECT_EQ(resolve("xterm").appId, "org.other");
  // Its program's file name names it only as installed; acting on it finds
  // the one that runs.
  EXPECT_EQ(resolve("gnome-text-editor"), (ResolvedApp{"org.gnome.TextEditor", "Text Editor", 0}));
  EXPECT_EQ(Apps::resolveRunning(platform, "gnome-text-editor").pid, 41);
  EXPECT_EQ(Apps::resolveRunning(platform, "Texteditor").pid, 41);
  EXPECT_TRUE(desktop.workspace.openedApplications().empty());
}

TEST_F(AppsTest, AnAppThatEndsBeforeItRunsIsReportedWithItsOwnLastWords) {
  sim::SimWorkspace::Bundle b{"org.chromium", "Chromium.app",
                              sim::SimWorkspace::Launch{running(81, "org.chromium", "Chromium"), std::nullopt}};
  b.failure = "Running as root without --no-sandbox is not supported.";
  desktop.workspace.install("/Applications/Chromium.app", std::move(b));
  EXPECT_EQ(failure([&] { Apps::resolveRunning(platform, "org.chromium"); }),
            "app-not-found: Chromium did not start: Running as root without --no-sandbox is not supported.");
}

}  // namespace
}  // namespace vellora
