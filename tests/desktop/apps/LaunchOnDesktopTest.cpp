// Starting real applications of every toolkit through the helper, the way
// the bot does (an action on an app that is installed but not running
// starts it), or through the same backend directly where the helper's own
// reads would get in the way. The started app exposes its accessibility tree (Qt joins the
// bus even where only the session bus announces it), the person's window
// keeps the focus, and an app that does not start says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"
#include "tests/desktop/DesktopHarness.h"

namespace vellora::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using harness::eventually;

Deadline within(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// A launch may take the open wait and the poll after it.
constexpr int launchSeconds = 40;

class LaunchOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
    // The helper reads the entries this test writes, beside the system's.
    const char* old = std::getenv("XDG_DATA_HOME");
    savedDataHome = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_DATA_HOME", (data / "").c_str(), 1);
    fs::create_directories(data / "applications");
  }
  void TearDown() override {
    // The tests after these expect a desktop without the started apps. A
    // launch runs in a session of its own, and the browsers leave helper
    // processes beside their main one (whose environment they overwrite):
    // every session of an app started here ends, found by its pid or by
    // this test's folders in its command line or environment.
    std::set<pid_t> sessions;
    for (pid_t pid : started)
      if (pid_t sid = ::getsid(pid); sid > 1) sessions.insert(sid);
    std::vector<std::string> marks = {scratch / "", data.string()};
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string text;
      for (const char* file : {"cmdline", "environ"}) {
        std::ifstream in(e.path() / file);
        text.append(std::istreambuf_iterator<char>(in), {});
      }
      pid_t pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      for (const auto& mark : marks)
        if (text.find(mark) != std::string::npos)
          if (pid_t sid = ::getsid(pid); sid > 1 && sid != ::getsid(0)) sessions.insert(sid);
    }
    auto members = [&](pid_t sid) {
      std::vector<pid_t> out;
      for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto paren = stat.rfind(')');
        char state = 0;
        int parent = 0, group = 0, session = 0;
        if (paren != std::string::npos &&
            std::sscanf(stat.c_str() + paren + 1, " %c %d %d %d", &state, &parent, &group, &session) == 4 &&
            session == sid && state != 'Z' && state != 'X')
          out.push_back(pid);
      }
      return out;
    };
    for (pid_t sid : sessions)
      for (pid_t pid : members(sid)) ::kill(pid, SIGKILL);
    for (pid_t sid : sessions) EXPECT_TRUE(eventually([&] { return members(sid).empty(); })) << sid;
    if (savedDataHome)
      setenv("XDG_DATA_HOME", savedDataHome->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
  }

  void entry(const std::string& id, const std::string& name, const std::string& exec) {
    std::ofstream(data / ("applications/" + id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
  }
  // A page with a heading and a field, written where the browsers open it.
  std::string page() {
    std::string path = scratch / "form.html";
    std::ofstream(path) << "<!doctype html><title>Vellora form</title><h1>Vellora launch page</h1>"
                           "<label>Name <input id=name></label><button>Send</button>";
    return "file://" + path;
  }
  std::vector<pid_t> runningPids(const std::string& id) {
    std::vector<pid_t> out;
    for (const auto& a : workspace.runningApplications())
      if (a.bundleIdentifier == id) out.push_back(a.pid);
    return out;
  }
  // Reads the app's tree through the helper until it holds `text`.
  json treeHolding(Peer& peer, const std::string& app, const std::string& text, int seconds = 30) {
    json last;
    eventually(
        [&] {
          last = peer.request({{"op", "uiTree"}, {"turn", "t"}, {"app", app}}, within(launchSeconds));
          return last.value("ok", false) && last["result"]["text"].get<std::string>().find(text) != std::string::npos;
        },
        within(seconds));
    return last;
  }
  std::uint32_t activeWindow() { return windows.scan(false).activeWindow; }

  TempFolder home, scratch;
  std::string dataRoot = home / "data";
  fs::path data = dataRoot;
  std::optional<std::string> savedDataHome;
  std::vector<pid_t> started;
  std::string socket = scratch / "helper.sock";
  x11::X11Context context;
  x11::X11WindowServer windows{context};
  x11::X11Workspace workspace{context};
};

TEST_F(LaunchOnDesktop, AQtAppStartedByTheHelperJoinsTheBusWhereOnlyTheSessionBusAnnouncesIt) {
  ASSERT_TRUE(runningPids("featherpad").empty()) << "featherpad already runs on this desktop";
  // As on a desktop whose bus launcher does not publish the address.
  run("xprop -root -remove AT_SPI_BUS");
  // Started the way the helper starts it, by the same backend in this
  // process: the app is read here by an outside reader only.
  bool answered = false;
  workspace.openApplication("/usr/share/applications/featherpad.desktop", [&] { answered = true; });
  EXPECT_TRUE(answered);
  started = runningPids("featherpad");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(run("xprop -root AT_SPI_BUS").find("unix:"), std::string::npos);
  // Read by an outside reader: the app's accessible, with its window in it.
  std::string reader =
      "/usr/bin/python3 -c 'import pyatspi,sys\n"
      "d=pyatspi.Registry.getDesktop(0)\n"
      "for a in d:\n"
      " if a and a.get_process_id()==" +
      std::to_string(started.front()) + ": print(a.name, [c.getRoleName() for c in a])' 2>/dev/null";
  std::string seen;
  EXPECT_TRUE(eventually([&] { return (seen = run(reader)).find("frame") != std::string::npos; }, within(20))) << seen;
  EXPECT_EQ(::kill(started.front(), 0), 0);
}

TEST_F(LaunchOnDesktop, ALaunchedAppLeavesTheFocusWithThePersonsWindow) {
  ASSERT_TRUE(runningPids("org.gnome.gedit").empty()) << "gedit already runs on this desktop";
  App person({"gtk3-widget-factory"});
  std::uint32_t personsWindow = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : windows.scan(false).windows)
      if (w.pid == person.pid() && w.viewable && w.id == activeWindow()) personsWindow = w.id;
    return personsWindow != 0;
  }));
  Helper helper(socket);
  Peer peer(socket);
  ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "t"}, {"app", "gedit"}})["ok"].get<bool>());
  json tree = treeHolding(peer, "gedit", "AXWindow");
  started = runningPids("org.gnome.gedit");
  ASSERT_TRUE(tree.value("ok", false)) << tree.dump();
  ASSERT_FALSE(started.empty());
  // Once gedit answers its tree it has finished starting: the focus never
  // moved for good.
  EXPECT_EQ(activeWindow(), personsWindow);
}

TEST_F(LaunchOnDesktop, AnAppThatDoesNotStartSaysWhy) {
  std::string script = scratch / "fails";
  std::ofstream(script) << "#!/bin/sh\necho 'starting up' >&2\necho 'cannot open the display: nope' >&2\nexit 3\n";
  fs::permissions(script, fs::perms::owner_all);
  entry("org.example.Fails", "Failing App", script);
  Helper helper(socket);
  Peer peer(socket);
  ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "t"}, {"app", "Failing App"}})["ok"].get<bool>());
  EXPECT_EQ(peer.request({{"op", "uiTree"}, {"turn", "t"}, {"app", "Failing App"}}, within(launchSeconds))["error"],
            json({{"code", "app-not-found"}, {"message", "Failing App did not start: cannot open the display: nope"}}));
}

TEST_F(LaunchOnDesktop, ChromiumAsRootWithoutItsSandboxSwitchSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "Chromium refuses to start only as root";
  ASSERT_TRUE(runningPids("org.example.Chromium").empty());
  entry("org.example.Chromium", "Plain Chromium",
        "chromium --user-data-dir=" + (scratch / "chromium-plain") + " --no-first-run " + page());
  Helper helper(socket);
  Peer peer(socket);
  ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "t"}, {"app", "Plain Chromium"}})["ok"].get<bool>());
  json answer = peer.request({{"op", "uiTree"}, {"turn", "t"}, {"app", "Plain Chromium"}}, within(launchSeconds));
  EXPECT_EQ(answer["error"]["code"], "app-not-found") << answer.dump();
  std::string message = answer["error"].value("message", "");
  EXPECT_EQ(message.rfind("Plain Chromium did not start: ", 0), 0u) << message;
  EXPECT_NE(message.find("--no-sandbox"), std::string::npos) << message;
}

TEST_F(LaunchOnDesktop, BrowsersStartedByTheHelperShowTheirPage) {
  std::string url = page();
  // A fresh profile each, nothing from the network.
  entry("org.example.Firefox", "Test Firefox",
        "firefox-esr --no-remote --new-instance --profile " + (scratch / "firefox") + " " + url);
  fs::create_directories(scratch / "firefox");
  std::ofstream(scratch / "firefox/user.js")
      << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
         "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
         "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
         "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n";
  // As root Chromium needs its sandbox switched off; the entry says so.
  entry("org.example.Chromium", "Test Chromium",
        std::string("chromium ") + (::geteuid() == 0 ? "--no-sandbox " : "") +
            "--user-data-dir=" + (scratch / "chromium") + " --no-first-run --no-default-browser-check " + url);
  Helper helper(socket);
  Peer peer(socket);
  // Both put their page on the accessibility bus: Firefox by the
  // environment it starts in, Chromium by the switch the helper adds to its
  // command line (without it, its tree held only an empty frame).
  static const struct {
    const char* app;
    const char* shows;
  } browsers[] = {{"Test Firefox", "Vellora launch page"}, {"Test Chromium", "Vellora launch page"}};
  for (const auto& b : browsers) {
    SCOPED_TRACE(b.app);
    ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "t"}, {"app", b.app}})["ok"].get<bool>());
    json tree = treeHolding(peer, b.app, b.shows, 60);
    for (const auto& id : {"org.example.Firefox", "org.example.Chromium"})
      for (pid_t pid : runningPids(id)) started.push_back(pid);
    ASSERT_TRUE(tree.value("ok", false)) << tree.dump().substr(0, 2000);
    EXPECT_NE(tree["result"]["text"].get<std::string>().find(b.shows), std::string::npos)
        << tree.dump().substr(0, 2000);
  }
}

TEST_F(LaunchOnDesktop, InstalledAppsAnswerToTheWordsAPersonUses) {
  static const struct {
    const char* word;
    const char* appId;  // nullptr: no app matches
    const char* name;
  } cases[] = {
      {"Text Editor", "org.gnome.TextEditor", "Text Editor"},
      {"gnome-text-editor", "org.gnome.TextEditor", "Text Editor"},
      {"Texteditor", "org.gnome.TextEditor", "Text Editor"},  // its German name
      {"gedit", "org.gnome.gedit", "gedit"},
      {"xterm", "debian-xterm", "XTerm"},
      {"XTerm", "debian-xterm", "XTerm"},
      {"LibreOffice Writer", "libreoffice-writer", "LibreOffice Writer"},
      {"libreoffice", "libreoffice-startcenter", "LibreOffice Start Center"},
      {"FeatherPad", "featherpad", "FeatherPad"},
      {"featherpad", "featherpad", "FeatherPad"},
      {"firefox-esr", "firefox-esr", "Firefox ESR"},
      {"Firefox ESR", "firefox-esr", "Firefox ESR"},
      // Its entry is named "Firefox ESR" and runs firefox-esr.
      {"Firefox", nullptr, nullptr},
      {"firefox", nullptr, nullptr},
      {"text editor", nullptr, nullptr},
  };
  Helper helper(socket, {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"});
  Peer peer(socket);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    json answer = peer.request({{"op", "resolveApp"}, {"app", c.word}});
    if (!c.appId) {
      EXPECT_EQ(answer["error"],
                json({{"code", "app-not-found"}, {"message", std::string("No app matches ") + c.word}}));
      continue;
    }
    EXPECT_EQ(answer["result"], json({{"appId", c.appId}, {"name", c.name}}));
    // The name answered names the same app.
    EXPECT_EQ(peer.request({{"op", "resolveApp"}, {"app", c.name}})["result"]["appId"], c.appId);
  }
}

}  // namespace
}  // namespace vellora::desktop
