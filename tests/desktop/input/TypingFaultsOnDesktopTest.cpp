// Typing that is exact or fails honestly, on the private test desktop:
// gedit stopped (SIGSTOP) before and during a "type" request through the
// real helper fails with the count of what went out, and after SIGCONT holds
// exactly that much; LibreOffice Writer's own X11 plugin and xterm get mixed
// texts with doubled letters and digits exactly, read back through the
// clipboard and through a file, an xterm also when it is behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "input/Input.h"
#include "input/OwnEventMarker.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Events.h"
#include "tests/desktop/DesktopHarness.h"
#include "tests/desktop/input/ChildProcess.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

#include "tests/desktop/input/InputChecks.h"

namespace vellora::x11 {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 15s) {
  return harness::eventually(condition, harness::within(within));
}

// The first `n` user-perceived characters of a text.
std::string firstCharacters(const std::string& text, std::size_t n) {
  std::size_t taken = 0, at = 0;
  while (at < text.size() && taken < n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++taken;
  }
  return text.substr(0, at);
}

class TypingOnDesktop : public ::testing::Test {
 public:
  void SetUp() override {
    if (!desktop::onDesktop()) GTEST_SKIP() << "needs an X desktop (scripts/desktop run)";
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    before = keymap();
  }
  void TearDown() override {
    if (!display) return;
    events.reset();
    EXPECT_EQ(keymap(), before) << "the keyboard map was left changed";
    XCloseDisplay(display);
  }

  std::vector<KeySym> keymap() { return keyboardMap(display); }

  // The first window whose title contains `title`, once it is mapped.
  unsigned long windowTitled(const std::string& title) {
    std::string found;
    eventually(
        [&] {
          found = desktop::run("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null | head -n 1");
          return !found.empty();
        },
        60s);
    return found.empty() ? 0 : std::stoul(found);
  }

  // Where a person would have it: away from the origin, then in front with
  // the keyboard focus inside it.
  void placeAndFocus(unsigned long window) {
    std::string id = std::to_string(window);
    desktop::run("xdotool windowsize " + id + " 1100 700 windowmove " + id + " 260 180");
    ASSERT_TRUE(eventually([&] {
      desktop::run("xdotool windowactivate " + id + " 2>/dev/null");
      return focusIsIn(window);
    })) << "the window "
        << window << " never took the focus";
  }
  bool focusIsIn(unsigned long window) { return x11::focusIsIn(display, window); }

  // The way the helper types a text through the backend: chunk by chunk, a
  // Return between lines, no pause where the backend paces itself.
  void type(const std::string& text) {
    std::string rest = text;
    for (bool first = true;; first = false) {
      auto cut = rest.find('\n');
      if (!first) {
        SyntheticEvent e;
        e.kind = SyntheticEvent::Kind::key;
        e.keyCode = 36;
        e.userData = ownEventMarker;
        events->post(e);
        e.keyDown = false;
        events->post(e);
      }
      for (auto& chunk : Input::chunks(rest.substr(0, cut))) {
        SyntheticEvent e;
        e.kind = SyntheticEvent::Kind::key;
        e.unicode = chunk;
        e.userData = ownEventMarker;
        TextPosted sent = events->postText(e);
        ASSERT_FALSE(sent.notAnswering) << "the application did not answer";
        ASSERT_EQ(sent.units, chunk.size());
      }
      if (cut == std::string::npos) break;
      rest.erase(0, cut + 1);
    }
    events->textEnded();
  }

  Display* display = nullptr;
  X11Context context;
  std::unique_ptr<X11Events> events = std::make_unique<X11Events>(context);
  std::vector<KeySym> before;
};

// Doubled letters and digits (which LibreOffice's X11 plugin once took for
// autorepeat), accents and symbols that need spare keycodes, twice in a row.
const std::string doubled = "Xx aabbccdd balloon coffee 112233 Grüße naïve café €100 ññ üü 日日本 ✓✓";

TEST_F(TypingOnDesktop, LibreOfficeWithItsX11PluginGetsDoubledLettersExactly) {
  desktop::TempFolder folder;
  setenv("SAL_USE_VCLPLUGIN", "gen", 1);
  desktop::App writer({"/usr/bin/libreoffice", "-env:UserInstallation=file://" + folder / "profile", "--writer",
                       "--norestore", "--nologo"});
  unsetenv("SAL_USE_VCLPLUGIN");
  unsigned long document = windowTitled("LibreOffice Writer");
  ASSERT_NE(document, 0u) << "LibreOffice Writer did not come up";
  placeAndFocus(document);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    type(doubled);
    // Everything typed, selected and copied: the clipboard holds the text.
    std::string copied;
    EXPECT_TRUE(eventually([&] {
      desktop::run("xdotool key --clearmodifiers ctrl+a ctrl+c");
      copied = desktop::run("xsel --clipboard --output 2>/dev/null");
      return copied == doubled;
    })) << "copied: "
        << copied;
    desktop::run("xdotool key --clearmodifiers ctrl+a BackSpace");
  }
  // The launcher's child is the office itself.
  desktop::run("pkill -TERM -P " + std::to_string(writer.pid()) + " 2>/dev/null");
}

// An xterm writing what it is typed into a file, away from the origin and
// with the keyboard focus.
class TypingOnDesktopIntoXterm : public TypingOnDesktop {
 public:
  void SetUp() override {
    TypingOnDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    xterm = std::make_unique<desktop::App>(std::vector<std::string>{"/usr/bin/xterm", "-T", "vellora-typing-xterm",
                                                                    "-geometry", "100x20+300+200", "-e", "/bin/sh",
                                                                    "-c", "stty -echo; cat > '" + file + "'"});
    unsigned long window = windowTitled("vellora-typing-xterm");
    ASSERT_NE(window, 0u) << "xterm did not come up";
    placeAndFocus(window);
  }
  void TearDown() override {
    // A test that stopped it and failed on the way leaves it stopped.
    if (xterm) ::kill(xterm->pid(), SIGCONT);
    xterm.reset();
    TypingOnDesktop::TearDown();
  }

  bool holds(const std::string& text) {
    return eventually([&] { return (got = harness::readFile(file)) == text; });
  }

  desktop::TempFolder folder;
  std::string file = folder / "typed.txt";
  std::unique_ptr<desktop::App> xterm;
  std::string got;  // what the file held when last read
};

TEST_F(TypingOnDesktopIntoXterm, GetsDoubledLettersAndLinesExactly) {
  std::string all;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string text = doubled + " " + std::to_string(round) + "\nsecond line ooo 000\n";
    type(text);
    all += text;
    EXPECT_TRUE(holds(all)) << "the file holds: " << got;
  }
}

// An xterm that is behind (here: stopped while the text goes out) still gets
// every character. It takes no pings, so it cannot say when it has read its
// keys: their keycodes keep the mapping while it catches up.
TEST_F(TypingOnDesktopIntoXterm, ThatIsBehindStillGetsEveryCharacter) {
  const std::string text = "Grüße café €100 日本 ✓\n";
  ASSERT_EQ(::kill(xterm->pid(), SIGSTOP), 0);
  type(text);
  ASSERT_EQ(::kill(xterm->pid(), SIGCONT), 0);
  EXPECT_TRUE(holds(text)) << "the file holds: " << got;
}

// gedit through the real helper, as a host drives it: stopped before a
// request, and stopped while a long text that needs the spare keycodes many
// times over is being typed.
class TypingOnDesktopWithGedit : public TypingOnDesktop {
 public:
  void SetUp() override {
    TypingOnDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    gedit = std::make_unique<desktop::App>(std::vector<std::string>{"/usr/bin/gedit", "-s", folder / "notes.txt"});
    window = windowTitled("notes.txt");
    ASSERT_NE(window, 0u) << "gedit did not come up";
    placeAndFocus(window);
    helper = std::make_unique<desktop::Helper>(socket);
    peer = std::make_unique<desktop::Peer>(socket);
    ASSERT_TRUE(eventually([&] {
      json apps = peer->request({{"op", "listApps"}});
      for (const json& a : apps["result"]["apps"])
        if (a.value("appId", "").find("gedit") != std::string::npos && !a.value("windows", json::array()).empty()) {
          appId = a["appId"];
          return true;
        }
      return false;
    })) << "the helper never listed gedit";
    json grant = peer->request({{"op", "grant"}, {"turn", "t"}, {"app", appId}});
    ASSERT_TRUE(grant["ok"].get<bool>()) << grant.dump();
    reader = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", VELLORA_INPUT_SCRIPTS "/atspi_text.py", std::to_string(gedit->pid())});
  }
  void TearDown() override {
    if (gedit) kill(gedit->pid(), SIGCONT);
    peer.reset();
    helper.reset();
    reader.reset();
    gedit.reset();
    TypingOnDesktop::TearDown();
  }

  json typeRequest(const std::string& text) {
    return peer->request({{"op", "type"}, {"turn", "t"}, {"app", appId}, {"text", text}}, in(120s));
  }
  // gedit's text as an assistive technology reads it (only while it runs).
  std::string text() {
    reader->send("read");
    auto l = reader->line(in(10s));
    if (!l) return "<no answer>";
    json value = json::parse(*l);
    return value.is_string() ? value.get<std::string>() : "<no text>";
  }
  // The count of a partial-typing failure of gedit not answering.
  std::size_t typedCount(const json& answer, std::size_t total) {
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "failed") << answer.dump();
    std::string message = answer["error"].value("message", "");
    std::cerr << "the type request answered: " << message << "\n";
    std::smatch m;
    static const std::regex partial(
        R"(^(.+) is not responding, so typing stopped\.( Only the first (\d+) of (\d+) characters were typed\.)?$)");
    if (!std::regex_match(message, m, partial)) {
      ADD_FAILURE() << "unexpected message: " << message;
      return 0;
    }
    if (!m[2].matched) return 0;
    EXPECT_EQ(std::stoul(m[4].str()), total);
    return std::stoul(m[3].str());
  }
  // A last text after SIGCONT goes in behind whatever was queued, so once it
  // is there gedit has read everything that was sent before.
  void expectTextAfterResuming(const std::string& expected) {
    kill(gedit->pid(), SIGCONT);
    json done = typeRequest("!");
    EXPECT_TRUE(done.value("ok", false)) << done.dump();
    std::string got;
    EXPECT_TRUE(eventually([&] { return (got = text()) == expected + "!"; })) << "gedit holds: " << got;
  }

  desktop::TempFolder folder;
  std::string socket = folder / "helper.sock";
  std::unique_ptr<desktop::App> gedit;
  unsigned long window = 0;
  std::unique_ptr<desktop::Helper> helper;
  std::unique_ptr<desktop::Peer> peer;
  std::unique_ptr<Child> reader;
  std::string appId;
};

TEST_F(TypingOnDesktopWithGedit, StoppedBeforeTypingFailsWithTheCountAndGetsNoGarbledText) {
  const std::string typedText = "Grüße aus Köln — 東京 ✓ €100";
  ASSERT_EQ(text(), "");
  kill(gedit->pid(), SIGSTOP);
  json answer = typeRequest(typedText);
  // The plain letters before the first character that needs the keyboard
  // changed went out; nothing after them.
  EXPECT_EQ(typedCount(answer, Input::characterCount(typedText)), 2u);
  expectTextAfterResuming("Gr");
}

TEST_F(TypingOnDesktopWithGedit, StoppedDuringTypingFailsWithTheCountAndGetsNoGarbledText) {
  // 300 different ideographs: many times the spare keycodes.
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 300 * 7; c += 7) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_EQ(this->text(), "");
  std::atomic<bool> stopped{false};
  json answer;
  std::thread request([&] { answer = typeRequest(text); });
  // Stopped as soon as the first characters show.
  bool sawSome = eventually([&] { return stopped || !this->text().empty(); }, 60s);
  kill(gedit->pid(), SIGSTOP);
  stopped = true;
  request.join();
  ASSERT_TRUE(sawSome);
  std::size_t typed = typedCount(answer, 300);
  EXPECT_GT(typed, 0u);
  EXPECT_LT(typed, 300u);
  expectTextAfterResuming(firstCharacters(text, typed));
}

}  // namespace
}  // namespace vellora::x11
