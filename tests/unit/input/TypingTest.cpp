// Typing: chunks by user-perceived characters and UTF-16 units, Return
// between lines, a target check before every chunk, the message that tells
// how much went out when typing stops part-way (a stop, or an app that no
// longer answers), and the pause after chunks only where the platform does
// not pace typing itself.
#include <gtest/gtest.h>

#include "input/OwnEventMarker.h"
#include "tests/unit/input/InputScene.h"
#include "wire/HelperError.h"

namespace vellora::testing {
namespace {

class TypingTest : public InputScene {
 public:
  Element window = FakeAccessibility::element("/win/main");
  int checks = 0;
  int stopAtCheck = 0;  // 0: never

  void SetUp() override {
    front(notesPid);
    ax.focus(notesPid, window);
  }
  InputTarget counted() {
    InputTarget t = target();
    t.isStopped = [this] { return ++checks == stopAtCheck; };
    return t;
  }
  // What the posted key-down events typed: chunks as UTF-8, Return as "⏎".
  std::vector<std::string> typedPieces() {
    std::vector<std::string> out;
    for (const auto& e : posted()) {
      EXPECT_EQ(e.kind, SyntheticEvent::Kind::key);
      EXPECT_EQ(e.userData, ownEventMarker);
      EXPECT_EQ(e.flags, 0u);
      if (!e.keyDown) continue;
      if (e.unicode.empty()) {
        EXPECT_EQ(e.keyCode, 36);
        out.push_back("⏎");
      } else {
        EXPECT_EQ(e.keyCode, 0);
        std::string piece;
        for (char16_t u : e.unicode) piece += u < 0x80 ? std::string(1, static_cast<char>(u)) : "·";
        out.push_back(std::to_string(e.unicode.size()) + ":" + piece);
      }
    }
    return out;
  }
  std::string typeOutcome(const std::string& text) {
    try {
      Input::type(delivery, text, counted());
      return "ok";
    } catch (const HelperError& e) {
      return e.code() + ": " + e.message();
    }
  }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(TypingTest, ChunksNeverSplitACharacterAndHoldAtMostSixteenUnits) {
  const std::string longCluster = "e" + repeat("\u0301", 16);  // 17 units, one character
  static const struct {
    const char* name;
    std::string line;
    std::vector<std::size_t> units;
  } cases[] = {
      {"40 letters", repeat("a", 40), {16, 16, 8}},
      {"20 two-unit emoji", repeat("👍", 20), {16, 16, 8}},
      {"odd emoji count", "a" + repeat("👍", 8), {15, 2}},
      {"empty", "", {}},
      {"a character longer than 16 units", "ab" + longCluster + "c", {2, 17, 1}},
      {"family emoji kept whole", repeat("a", 10) + "👨‍👩‍👧‍👦", {10, 11}},
      {"flags pair up", repeat("🇫🇷", 5), {16, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> units;
    std::u16string joined;
    for (const auto& chunk : Input::chunks(c.line)) {
      units.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(units, c.units);
    std::size_t total = 0;
    for (auto u : c.units) total += u;
    EXPECT_EQ(joined.size(), total);
  }
}

TEST_F(TypingTest, TypesLinesWithReturnBetweenThemAndCountsEveryCharacter) {
  static const struct {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
    std::size_t typed;
    double seconds;
  } cases[] = {
      {"one line break", "one\ntwo", {"3:one", "⏎", "3:two"}, 7, 0.17},
      {"trailing line break", "one\n", {"3:one", "⏎"}, 4, 0.16},
      {"only a line break", "\n", {"⏎"}, 1, 0.15},
      {"empty", "", {}, 0, 0},
      {"40 letters",
       repeat("x", 40),
       {"16:" + repeat("x", 16), "16:" + repeat("x", 16), "8:" + repeat("x", 8)},
       40,
       0.03},
      {"accents and emoji", "héllo 👍", {"8:h·llo ··"}, 7, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.events.clear();
    double start = desktop.loop.now();
    std::size_t typed = 0;
    Input::typeLines(delivery, c.text, target(), typed);
    EXPECT_EQ(typedPieces(), c.pieces);
    EXPECT_EQ(typed, c.typed);
    EXPECT_EQ(typed, Input::characterCount(c.text));
    EXPECT_NEAR(desktop.loop.now() - start, c.seconds, 1e-9);
  }
}

TEST_F(TypingTest, ChecksTheTargetBeforeEveryChunkAndEveryReturn) {
  std::size_t typed = 0;
  Input::typeLines(delivery, repeat("a", 40) + "\nb", counted(), typed);
  EXPECT_EQ(checks, 5);  // three chunks, one Return, one chunk
}

TEST_F(TypingTest, AStopBetweenChunksSaysHowManyCharactersWereTyped) {
  static const struct {
    const char* name;
    std::string text;
    int stopAt;
    std::string expected;
  } cases[] = {
      {"after two chunks of 40", repeat("a", 40), 3,
       "stopped-by-user: The person stopped the bot. Only the first 32 of 40 characters were typed."},
      {"before the first chunk", repeat("a", 40), 1, "stopped-by-user: The person stopped the bot."},
      {"before the Return", "one\ntwo", 2,
       "stopped-by-user: The person stopped the bot. Only the first 3 of 7 characters were typed."},
      {"after the Return", "one\ntwo", 3,
       "stopped-by-user: The person stopped the bot. Only the first 4 of 7 characters were typed."},
      {"counting characters, not units", repeat("👍", 20), 2,
       "stopped-by-user: The person stopped the bot. Only the first 8 of 20 characters were typed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checks = 0;
    stopAtCheck = c.stopAt;
    int endsBefore = desktop.events.textEnds();
    EXPECT_EQ(typeOutcome(c.text), c.expected);
    EXPECT_EQ(desktop.events.textEnds(), endsBefore + 1);
  }
}

TEST_F(TypingTest, TheHostTakingTheFrontMidwayStopsTyping) {
  desktop.loop.after(0.015, [this] { front(300, "com.vellora.desktop", "Vellora"); });
  EXPECT_EQ(typeOutcome(repeat("a", 40)),
            "refused-own-window: Vellora is in front Only the first 32 of 40 characters were typed.");
}

TEST_F(TypingTest, EmptyTextPostsNothingAfterBringingTheTargetForward) {
  front(mailPid);
  ax.onSet = [this](const Element&, const std::string&) { front(notesPid); };
  EXPECT_EQ(typeOutcome(""), "ok");
  EXPECT_TRUE(posted().empty());
  auto log = ax.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "set /app/100 AXFrontmost true"), log.end());
  EXPECT_EQ(desktop.events.textEnds(), 1);
}

TEST_F(TypingTest, BringToFrontFailureIsReturnedUnchanged) {
  ax.trusted = false;
  EXPECT_EQ(typeOutcome("abc"), "permission-needed: Accessibility is not allowed for Vellora Computer Use");
  EXPECT_TRUE(posted().empty());
}

TEST_F(TypingTest, AFocusMoveMidwayIsRefusedWithTheCountAppended) {
  focus->looked("t1", notesPid);
  Element other = FakeAccessibility::element("/win/other");
  desktop.loop.after(0.015, [this, other] { ax.focus(notesPid, other); });
  std::string outcome = typeOutcome(repeat("a", 40));
  EXPECT_EQ(outcome.rfind("target-changed: the keys would go to another Notes window", 0), 0u);
  EXPECT_NE(outcome.find("click in the window you want. Only the first 32 of 40 characters were typed."),
            std::string::npos);
}

TEST_F(TypingTest, AnAppThatStopsAnsweringEndsTypingWithTheWholeCharactersThatWentOut) {
  static const struct {
    const char* name;
    std::string text;
    std::size_t answeredUnits;
    std::string expected;
    std::vector<std::string> pieces;
  } cases[] = {
      {"in the second chunk",
       repeat("a", 40),
       20,
       "failed: Notes is not responding, so typing stopped. Only the first 20 of 40 characters were typed.",
       {"16:" + repeat("a", 16), "4:aaaa"}},
      {"before anything went out", repeat("a", 40), 0, "failed: Notes is not responding, so typing stopped.", {}},
      {"inside a two-unit character",
       repeat("👍", 20),
       9,
       "failed: Notes is not responding, so typing stopped. Only the first 4 of 20 characters were typed.",
       {"9:·········"}},
      {"on the line after a Return",
       "one\ntwo",
       4,
       "failed: Notes is not responding, so typing stopped. Only the first 5 of 7 characters were typed.",
       {"3:one", "⏎", "1:t"}},
      {"exactly at the end of a chunk",
       repeat("b", 20),
       16,
       "failed: Notes is not responding, so typing stopped. Only the first 16 of 20 characters were typed.",
       {"16:" + repeat("b", 16)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop.events.clear();
    desktop.events.stopAnswering(c.answeredUnits);
    int endsBefore = desktop.events.textEnds();
    EXPECT_EQ(typeOutcome(c.text), c.expected);
    // Nothing is sent after the chunk that was held back.
    EXPECT_EQ(typedPieces(), c.pieces);
    EXPECT_EQ(desktop.events.textEnds(), endsBefore + 1);
  }
  desktop.events.answerAgain();
  desktop.events.clear();
  EXPECT_EQ(typeOutcome("again"), "ok");
  EXPECT_EQ(typedPieces(), std::vector<std::string>{"5:again"});
}

TEST_F(TypingTest, APlatformThatPacesTypingGetsNoFixedPauseAfterChunks) {
  desktop.events.setPaces(true);
  static const struct {
    const char* name;
    std::string text;
    double seconds;
  } cases[] = {
      {"40 letters", repeat("x", 40), 0},
      {"a Return still waits", "one\ntwo", 0.15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double start = desktop.loop.now();
    std::size_t typed = 0;
    Input::typeLines(delivery, c.text, target(), typed);
    EXPECT_EQ(typed, Input::characterCount(c.text));
    EXPECT_NEAR(desktop.loop.now() - start, c.seconds, 1e-9);
  }
}

}  // namespace
}  // namespace vellora::testing
