// The focus watch on the simulated clock: what it records, when it refuses,
// and the one-second settling after an action.
#include <gtest/gtest.h>

#include "tests/unit/input/InputScene.h"
#include "wire/HelperError.h"

namespace vellora::testing {
namespace {

class FocusWatchTest : public InputScene {
 protected:
  Element a = FakeAccessibility::element("/win/a");
  Element b = FakeAccessibility::element("/win/b");
  Element c = FakeAccessibility::element("/win/c");

  void check(bool needsWindow = true) { focus->check("t1", notes, needsWindow); }
  std::string refusal(bool needsWindow = true) {
    try {
      check(needsWindow);
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code(), errc::targetChanged);
      return e.message();
    }
    return "accepted";
  }
};

TEST_F(FocusWatchTest, RefusesAnotherWindowAfterLookingNamingItsTitle) {
  static const struct {
    std::optional<std::string> title;
    const char* part;
  } cases[] = {
      {"Draft 2", " (\"Draft 2\")"},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("<unreadable>"));
    focus->forget("t1");
    ax.focus(notesPid, a);
    focus->looked("t1", notesPid);
    ax.focus(notesPid, b);
    if (c.title)
      ax.set(b, axattr::title, *c.title);
    else
      ax.fail(b, axattr::title, axstatus::failure);
    EXPECT_EQ(refusal(), std::string("the keys would go to another Notes window") + c.part +
                             ", not to the one you last worked in. The keys were not sent. Take a screenshot, then "
                             "click in the window you want.");
    // A refusal changes nothing: the remembered window is still A.
    EXPECT_EQ(focus->remembered("t1", notesPid), a);
    ax.focus(notesPid, a);
    EXPECT_EQ(refusal(), "accepted");
  }
}

TEST_F(FocusWatchTest, FirstCheckRecordsTheCurrentWindowAndSetsTheFocusTimeout) {
  ax.focus(notesPid, a);
  EXPECT_EQ(refusal(), "accepted");
  EXPECT_EQ(focus->remembered("t1", notesPid), a);
  auto log = ax.log();
  EXPECT_EQ(log.at(0), "timeout /app/100 1.000000");
  EXPECT_EQ(log.at(1), "read /app/100 AXFocusedWindow");
  ax.focus(notesPid, b);
  EXPECT_NE(refusal(), "accepted");
}

TEST_F(FocusWatchTest, AcceptsFocusChangesWhileSettlingAndRecordsWhatHasFocusAfterASecond) {
  ax.focus(notesPid, a);
  focus->looked("t1", notesPid);
  focus->acted("t1", notesPid);
  desktop.loop.advance(0.4);
  ax.focus(notesPid, b);
  EXPECT_EQ(refusal(), "accepted");
  ax.focus(notesPid, c);
  EXPECT_EQ(refusal(), "accepted");
  desktop.loop.advance(0.6);  // the deferred task reads C
  EXPECT_EQ(focus->remembered("t1", notesPid), c);
  ax.focus(notesPid, b);
  EXPECT_NE(refusal(), "accepted");
}

TEST_F(FocusWatchTest, DeferredTaskRecordsTheWindowWithoutAnyCheck) {
  focus->acted("t1", notesPid);
  EXPECT_EQ(focus->remembered("t1", notesPid), std::nullopt);
  ax.focus(notesPid, b);
  desktop.loop.advance(0.999);
  EXPECT_EQ(focus->remembered("t1", notesPid), std::nullopt);
  desktop.loop.advance(0.001);
  EXPECT_EQ(focus->remembered("t1", notesPid), b);
}

TEST_F(FocusWatchTest, OnlyTheLatestActedRecordsWhenTwoComeHalfASecondApart) {
  focus->acted("t1", notesPid);
  desktop.loop.advance(0.5);
  focus->acted("t1", notesPid);
  ax.focus(notesPid, b);
  desktop.loop.advance(0.5);  // the first task finds a newer settlesAt
  EXPECT_EQ(focus->remembered("t1", notesPid), std::nullopt);
  ax.focus(notesPid, c);
  desktop.loop.advance(0.5);
  EXPECT_EQ(focus->remembered("t1", notesPid), c);
}

TEST_F(FocusWatchTest, LookingDuringTheSettlingSecondWinsOverTheDeferredTask) {
  focus->acted("t1", notesPid);
  ax.focus(notesPid, a);
  focus->looked("t1", notesPid);
  ax.focus(notesPid, b);
  desktop.loop.advance(1.0);
  EXPECT_EQ(focus->remembered("t1", notesPid), a);
  EXPECT_NE(refusal(), "accepted");
}

TEST_F(FocusWatchTest, NoWindowThatCanTakeKeysRefusesOnlyWhenAWindowIsNeeded) {
  const std::string closed =
      "Notes has no window that can take the keys; it may have closed. The keys were not sent. Take a screenshot to "
      "see what changed.";
  static const struct {
    const char* name;
    bool minimized;  // else: the focus read answers no value
  } cases[] = {{"minimized", true}, {"no focused window", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.minimized) {
      ax.focus(notesPid, a);
      ax.set(a, axattr::minimized, true);
    } else {
      ax.fail(ax.application(notesPid), axattr::focusedWindow, axstatus::noValue);
    }
    EXPECT_EQ(refusal(true), closed);
    EXPECT_EQ(refusal(false), "accepted");
    EXPECT_FALSE(focus->hasEntry("t1", notesPid));
  }
}

TEST_F(FocusWatchTest, MinimizedReadsOtherThanTrueLeaveTheWindowUsable) {
  ax.focus(notesPid, a);
  focus->looked("t1", notesPid);
  static const struct {
    const char* name;
    std::optional<AxValue> value;  // nullopt: the read fails
  } cases[] = {{"false", AxValue{false}}, {"a string", AxValue{std::string("yes")}}, {"failed read", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value)
      ax.set(a, axattr::minimized, *c.value);
    else
      ax.fail(a, axattr::minimized, axstatus::failure);
    EXPECT_EQ(refusal(), "accepted");
  }
}

TEST_F(FocusWatchTest, UnreadableFocusNeverRefuses) {
  ax.focus(notesPid, a);
  focus->looked("t1", notesPid);
  static const struct {
    const char* name;
    std::function<void(FakeAccessibility&)> make;
  } cases[] = {
      {"no answer in time",
       [](FakeAccessibility& f) { f.fail(f.application(notesPid), axattr::focusedWindow, axstatus::cannotComplete); }},
      {"not an element",
       [](FakeAccessibility& f) { f.set(f.application(notesPid), axattr::focusedWindow, std::string("window")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(ax);
    EXPECT_EQ(refusal(true), "accepted");
    EXPECT_EQ(focus->remembered("t1", notesPid), a);
  }
}

TEST_F(FocusWatchTest, ForgetDropsOnlyThatTurn) {
  ax.focus(notesPid, a);
  focus->looked("t1", notesPid);
  focus->looked("t2", notesPid);
  focus->forget("t1");
  EXPECT_FALSE(focus->hasEntry("t1", notesPid));
  EXPECT_EQ(focus->remembered("t2", notesPid), a);
}

TEST_F(FocusWatchTest, LookedAtScreenReRecordsOnlyKnownApplications) {
  focus->lookedAtScreen("t1");
  EXPECT_FALSE(focus->hasEntry("t1", notesPid));
  EXPECT_TRUE(ax.log().empty());

  ax.focus(notesPid, a);
  focus->looked("t1", notesPid);
  focus->acted("t2", mailPid);
  ax.focus(notesPid, b);
  focus->lookedAtScreen("t1");
  EXPECT_EQ(focus->remembered("t1", notesPid), b);
  EXPECT_FALSE(focus->hasEntry("t1", mailPid));
  // Settled at once: a move away from B is refused without waiting.
  ax.focus(notesPid, c);
  EXPECT_NE(refusal(), "accepted");
}

TEST_F(FocusWatchTest, DeferredTaskDoesNothingOnceTheWatchIsGone) {
  focus->acted("t1", notesPid);
  focus.reset();
  ax.clearLog();
  desktop.loop.advance(2);
  EXPECT_TRUE(ax.log().empty());
  EXPECT_EQ(desktop.loop.pending(), 0u);
}

}  // namespace
}  // namespace vellora::testing
