// Real XTest input into a real GTK window on the test desktop: long mixed
// texts read back through AT-SPI many times in a row with the keyboard map
// unchanged afterwards, a busy main loop that stops typing exactly where the
// keyboard would have to change, a click on a button, separate clicks that
// stay single, a double click, and wheel scrolling of a scrolled window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "input/Input.h"
#include "input/OwnEventMarker.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Events.h"
#include "tests/desktop/input/ChildProcess.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

#include "tests/desktop/input/InputChecks.h"

extern char** environ;

namespace vellora::x11 {
namespace {

using namespace std::chrono_literals;

class InputOnDesktop : public ::testing::Test {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X desktop (scripts/desktop run)";
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    app = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", VELLORA_INPUT_SCRIPTS "/input_app.py"});
    auto ready = app->until("ready", in(15s));
    ASSERT_TRUE(ready) << "the GTK window did not come up";
    appWindow = std::stoul(ready->substr(6));
    app->send("focus");
    ASSERT_TRUE(app->until("focused", in(5s)));
    waitForFocusIn();
    // Where the widgets are once the window manager has placed the window.
    std::vector<std::string> lines;
    app->send("layout");
    ASSERT_TRUE(app->until("laid out", in(5s), &lines));
    for (const auto& l : lines) {
      std::istringstream words(l);
      std::string at, name;
      Rect r;
      if (words >> at >> name >> r.x >> r.y >> r.width >> r.height && at == "at") widgets[name] = r;
    }
    before = keymap();
  }
  void TearDown() override {
    if (!display) return;
    events.reset();
    if (!before.empty()) {
      EXPECT_EQ(keymap(), before) << "the keyboard map was left changed";
    }
    app.reset();
    XCloseDisplay(display);
  }

  std::vector<KeySym> keymap() { return keyboardMap(display); }

  // The X focus is in the app's window or one of its descendants (the
  // window manager keeps the focus on a window of its own meanwhile).
  void waitForFocusIn() {
    auto nextAsk = SteadyClock::now();
    bool focused = harness::eventually(
        [&] {
          // Openbox keeps a newly started window from taking the focus from
          // one the person typed in; a pager's activation request (source 2)
          // wins.
          if (SteadyClock::now() >= nextAsk) {
            activate();
            nextAsk = in(200ms);
          }
          return focusIsIn(display, appWindow);
        },
        in(5s));
    if (focused) return;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    FAIL() << "the window " << appWindow << " never took the focus (it is on " << focus << ")";
  }

  void activate() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = appWindow;
    e.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
  }

  void post(SyntheticEvent e) {
    e.userData = ownEventMarker;
    events->post(e);
  }
  // The way typing posts a text: chunk by chunk, with no pause between
  // chunks, as the helper does on a backend that paces typing itself.
  void type(const std::string& text) {
    ASSERT_TRUE(events->pacesText());
    for (auto& chunk : Input::chunks(text)) {
      SyntheticEvent e;
      e.kind = SyntheticEvent::Kind::key;
      e.unicode = chunk;
      e.userData = ownEventMarker;
      TextPosted sent = events->postText(e);
      ASSERT_FALSE(sent.notAnswering);
      ASSERT_EQ(sent.units, chunk.size());
    }
    events->textEnded();
  }
  // The entry's text as an assistive technology reads it, once it equals
  // `expected` or the deadline passed.
  std::string readBack(const std::string& expected) {
    if (!reader)
      reader = std::make_unique<Child>(std::vector<std::string>{
          "/usr/bin/python3", VELLORA_INPUT_SCRIPTS "/atspi_text.py", std::to_string(app->pid())});
    std::string last;
    harness::eventually(
        [&] {
          reader->send("read");
          auto l = reader->line(in(5s));
          if (!l) return true;  // the reader has gone: nothing more to read
          auto value = nlohmann::json::parse(*l);
          last = value.is_string() ? value.get<std::string>() : "<no entry>";
          return last == expected;
        },
        in(10s));
    return last;
  }
  void click(Point p, int clickState = 1) {
    SyntheticEvent e;
    e.kind = SyntheticEvent::Kind::mouse;
    e.point = p;
    e.mouseType = mouse::moved;
    post(e);
    e.clickState = clickState;
    e.mouseType = mouse::leftDown;
    post(e);
    e.mouseType = mouse::leftUp;
    post(e);
  }

  Display* display = nullptr;
  X11Context context;
  std::unique_ptr<X11Events> events = std::make_unique<X11Events>(context);
  std::unique_ptr<Child> app;
  std::unique_ptr<Child> reader;
  std::map<std::string, Rect> widgets;
  unsigned long appWindow = 0;
  std::vector<KeySym> before;
};

TEST_F(InputOnDesktop, KeyCombinationsUseTheModifierKeysAndLeaveNoneDown) {
  app->send("clear");
  ASSERT_TRUE(app->until("cleared", in(5s)));
  type("abc def");
  ASSERT_EQ(readBack("abc def"), "abc def");
  // cmd+a selects everything (Command arrives as Control), then typing
  // replaces the selection; shift+x types a capital through the Shift key.
  auto key = [&](std::uint16_t code, std::uint64_t flags) {
    SyntheticEvent e;
    e.kind = SyntheticEvent::Kind::key;
    e.keyCode = code;
    e.flags = flags;
    e.keyDown = true;
    post(e);
    e.keyDown = false;
    post(e);
  };
  key(0, eventflag::command);
  type("ü");
  key(7, eventflag::shift);
  key(49, 0);
  EXPECT_EQ(readBack("üX "), "üX ");
  char keys[32];
  XQueryKeymap(display, keys);
  for (char byte : keys) EXPECT_EQ(byte, 0) << "a key was left down";
}

TEST_F(InputOnDesktop, ClicksLandOnTheButtonAndSeparateClicksStaySingle) {
  ASSERT_TRUE(widgets.count("button"));
  Point centre = widgets["button"].centre();
  std::vector<std::string> seen;
  click(centre);
  ASSERT_TRUE(app->until("clicked", in(5s), &seen))
      << ::testing::PrintToString(seen) << " at " << centre.x << "," << centre.y;
  click(centre);
  ASSERT_TRUE(app->until("clicked", in(5s), &seen));
  // The second pair of a double click comes right after the first.
  click(centre, 1);
  click(centre, 2);
  ASSERT_TRUE(app->until("press 1 double", in(5s), &seen)) << ::testing::PrintToString(seen);
  std::vector<std::string> presses;
  for (const auto& l : seen)
    if (l.rfind("press", 0) == 0) presses.push_back(l);
  EXPECT_EQ(presses, (std::vector<std::string>{"press 1 single", "press 1 single", "press 1 single", "press 1 single",
                                               "press 1 double"}));
}

TEST_F(InputOnDesktop, WheelScrollingMovesTheScrolledWindowBothWays) {
  ASSERT_TRUE(widgets.count("scrolled"));
  Point inside = widgets["scrolled"].centre();
  SyntheticEvent e;
  e.kind = SyntheticEvent::Kind::mouse;
  e.mouseType = mouse::moved;
  e.point = inside;
  post(e);
  e.kind = SyntheticEvent::Kind::scroll;
  e.wheel1 = -120;  // content moves up: lower rows come into view
  post(e);
  auto down = app->until("vscroll", in(5s));
  ASSERT_TRUE(down);
  int value = std::stoi(down->substr(8));
  EXPECT_GT(value, 0);
  e.wheel1 = 120;
  post(e);
  std::optional<std::string> up;
  while ((up = app->until("vscroll", in(5s))) && std::stoi(up->substr(8)) != 0) {
  }
  ASSERT_TRUE(up) << "scrolling back up never reached the top";
}

TEST_F(InputOnDesktop, ABusyAppStopsTypingBeforeTheFirstKeyThatNeedsTheKeyboardChanged) {
  app->send("clear");
  ASSERT_TRUE(app->until("cleared", in(5s)));
  ASSERT_EQ(readBack(""), "");
  // The main loop is busy for longer than typing waits for an answer.
  app->send("busy 5");
  ASSERT_TRUE(app->until("busy", in(5s)));
  SyntheticEvent e;
  e.kind = SyntheticEvent::Kind::key;
  e.unicode = u"Grüße";
  e.userData = ownEventMarker;
  TextPosted sent = events->postText(e);
  events->textEnded();
  EXPECT_TRUE(sent.notAnswering);
  EXPECT_EQ(sent.units, 2u);
  // Once it is free again the app has exactly what went out, and a text
  // that follows gets in behind it; the keyboard map is back by then.
  EXPECT_EQ(readBack("Gr"), "Gr");
  type("ö!");
  EXPECT_EQ(readBack("Grö!"), "Grö!");
  EXPECT_EQ(events->mappedKeycodes(), 0u);
}

// Last: each keyboard map change makes the window manager reopen its input
// method, so it is busy for a while after this test.
TEST_F(InputOnDesktop, TypesLongMixedTextsExactlyManyTimesInARow) {
  const std::string texts[] = {
      "héllo wörld ✓ 👍",
      "The quick brown fox jumps over the lazy dog 0123456789 !@#$%^&*()_+-=[]{};':\",./<>?`~|\\",
      "Zażółć gęślą jaźń — Příliš žluťoučký kůň úpěl ďábelské ódy — Ærøskøbing ñandú €100",
      "日本語のテキストを入力します。中文输入测试。한국어 텍스트 입력 시험입니다。",
      "emoji 🎉🚀👨‍👩‍👧‍👦🇫🇷🇯🇵 flags, e\u0301 combining, ½ ¾ ≠ ≤ ≥ ∞ √ π "
      "Ω "
      "µ",
  };
  // The keycodes with no keysym at all, which typing may map.
  std::size_t spare = 0;
  int perKeycode = 0, minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  perKeycode = static_cast<int>(before.size()) / (maxKeycode - minKeycode + 1);
  for (std::size_t k = 0; k < before.size(); k += static_cast<std::size_t>(perKeycode))
    spare += std::all_of(before.begin() + static_cast<std::ptrdiff_t>(k),
                         before.begin() + static_cast<std::ptrdiff_t>(k) + perKeycode,
                         [](KeySym s) { return s == NoSymbol; });
  ASSERT_GT(spare, 0u);
  auto distinctNonAscii = [](const std::string& text) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      if (n > 1) seen.insert(text.substr(i, n));
      i += n;
    }
    return seen.size();
  };
  std::string longText;
  for (const auto& t : texts) longText += t + " ";
  for (int round = 0; round < 3; ++round) {
    for (const std::string& text : {texts[0], texts[1], texts[2], texts[3], texts[4], longText}) {
      SCOPED_TRACE("round " + std::to_string(round) + ": " + text);
      app->send("clear");
      ASSERT_TRUE(app->until("cleared", in(5s)));
      ASSERT_EQ(readBack(""), "");
      std::size_t changesBefore = events->mapChanges();
      type(text);
      // Every map change makes every client reload its keyboard map: at most
      // one per chunk, one more each time the text has used up the spare
      // keycodes, and one to put the map back.
      std::size_t rotations = (distinctNonAscii(text) + spare - 1) / spare;
      EXPECT_LE(events->mapChanges() - changesBefore, Input::chunks(text).size() + rotations + 1);
      EXPECT_EQ(events->mappedKeycodes(), 0u);
      EXPECT_EQ(readBack(text), text);
      EXPECT_EQ(keymap(), before);
    }
  }
  // What the window manager and every client had to reload, for the record.
  std::cerr << "keyboard map changes for 18 texts: " << events->mapChanges() << "\n";
}

}  // namespace
}  // namespace vellora::x11
