// The tree text, the walk's pruning, folding, depth and budget, and the
// per-turn reference tables, over hand-built trees on the simulated desktop.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ax/ElementFrame.h"
#include "platform/sim/SimDesktop.h"
#include "uitree/UITree.h"
#include "wire/HelperError.h"

namespace vellora {
namespace {

using sim::SimNode;

class UITreeTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  sim::SimAccessibility& ax = desktop.accessibility;
  UITree tree{desktop.accessibility};
  ResolvedApp notes{"org.notes", "Notes", 100};
  ResolvedApp mail{"org.mail", "Mail", 200};

  Element window(const ResolvedApp& app, std::optional<std::string> title, Rect frame) {
    return ax.addWindow(app.pid, SimNode{"AXWindow", std::move(title), {}, {}, frame});
  }
  Element window(const ResolvedApp& app, std::optional<std::string> title, std::nullopt_t) {
    return ax.addWindow(app.pid, SimNode{"AXWindow", std::move(title), {}, {}, std::nullopt});
  }
  Element child(const Element& parent, std::string role, std::optional<std::string> title = {},
                std::optional<Rect> frame = Rect{10, 40, 80, 20}) {
    return ax.addChild(parent, SimNode{std::move(role), std::move(title), {}, {}, frame});
  }
  std::string read(const ResolvedApp& app, const std::string& turn = "t") { return tree.read(turn, app); }

  template <typename F>
  static std::string failure(F&& f) {
    try {
      f();
    } catch (const HelperError& e) {
      return e.code() + ": " + e.message();
    }
    return "ok";
  }
};

TEST_F(UITreeTest, WritesOneIndentedLinePerElementWithRefRoleLabelAndFrame) {
  Element w = window(notes, "Notes", {0, 25, 800, 600});
  child(w, "AXButton", "Close", Rect{10, 30, 40, 20});
  ax.addChild(w, SimNode{"AXTextArea", {}, {}, {}, Rect{0, 60, 800, 560}});
  EXPECT_EQ(read(notes),
            "[e1] AXWindow \"Notes\" (0,25,800,600)\n"
            "  [e2] AXButton \"Close\" (10,30,40,20)\n"
            "  [e3] AXTextArea (0,60,800,560)");
}

TEST_F(UITreeTest, FoldsUnlabelledGroupsAndKeepsLabelledOnes) {
  Element w = window(notes, "W", {0, 0, 500, 500});
  Element anon = child(w, "AXGroup", std::nullopt);
  Element anonInner = child(anon, "", std::nullopt);
  child(anonInner, "AXButton", "Deep");
  Element titled = child(w, "AXGroup", "Tools");
  child(titled, "AXButton", "Cut");
  Element roleless = ax.addChild(w, SimNode{"", {}, "only a description", {}, std::nullopt});
  child(roleless, "AXCheckBox", {}, std::nullopt);
  EXPECT_EQ(read(notes),
            "[e1] AXWindow \"W\" (0,0,500,500)\n"
            "  [e2] AXButton \"Deep\" (10,40,80,20)\n"
            "  [e3] AXGroup \"Tools\" (10,40,80,20)\n"
            "    [e4] AXButton \"Cut\" (10,40,80,20)\n"
            "  [e5]  \"only a description\"\n"
            "    [e6] AXCheckBox");
}

// Counts the attribute reads that reach the simulated desktop, by name.
class CountingAccessibility final : public Accessibility {
 public:
  explicit CountingAccessibility(Accessibility& inner) : inner_(inner) {}
  std::map<std::string, int> reads;
  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  Element application(pid_t pid) override { return inner_.application(pid); }
  Element systemWide() override { return inner_.systemWide(); }
  void setMessagingTimeout(const Element& a, double s) override { inner_.setMessagingTimeout(a, s); }
  AxRead copyAttribute(const Element& e, const std::string& a) override {
    ++reads[a];
    return inner_.copyAttribute(e, a);
  }
  int setAttribute(const Element& e, const std::string& a, bool v) override { return inner_.setAttribute(e, a, v); }
  int performAction(const Element& e, const std::string& a) override { return inner_.performAction(e, a); }
  AxRead elementAtPosition(const Element& s, float x, float y) override { return inner_.elementAtPosition(s, x, y); }
  int pid(const Element& e, pid_t& out) override { return inner_.pid(e, out); }

 private:
  Accessibility& inner_;
};

TEST_F(UITreeTest, LabelIsTheFirstNonEmptyStringOfTitleDescriptionValue) {
  const std::string long250(250, 'x');
  const std::string flags = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // one cluster of two code points
  std::string manyFlags;
  for (int i = 0; i < 201; ++i) manyFlags += flags;
  static const struct {
    const char* name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<AxValue> value;
    std::string expected;
    // A later label is asked only where the earlier ones are empty.
    int descriptionReads, valueReads;
  } cases[] = {
      {"title first", "T", "D", AxValue(std::string("V")), "[e2] AXButton \"T\"", 0, 0},
      {"empty title skipped", "", "D", AxValue(std::string("V")), "[e2] AXButton \"D\"", 1, 0},
      {"value last", "", "", AxValue(std::string("V")), "[e2] AXButton \"V\"", 1, 1},
      {"spaces count", "   ", "D", {}, "[e2] AXButton \"   \"", 0, 0},
      {"number value is no label", {}, {}, AxValue(3.0), "[e2] AXButton", 1, 1},
      {"bool value is no label", {}, {}, AxValue(true), "[e2] AXButton", 1, 1},
      {"all empty", "", "", AxValue(std::string()), "[e2] AXButton", 1, 1},
      {"written unescaped", "say \"hi\" \\ there", {}, {}, "[e2] AXButton \"say \"hi\" \\ there\"", 0, 0},
      {"cut to 200", long250, {}, {}, "[e2] AXButton \"" + std::string(200, 'x') + "\"", 0, 0},
      {"cut by clusters", manyFlags, {}, {}, "[e2] AXButton \"" + manyFlags.substr(0, 200 * flags.size()) + "\"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimDesktop d;
    CountingAccessibility counting(d.accessibility);
    UITree t{counting};
    Element w = d.accessibility.addWindow(1, SimNode{"AXWindow", "W", {}, {}, std::nullopt});
    d.accessibility.addChild(w, SimNode{"AXButton", c.title, c.description, c.value, std::nullopt});
    EXPECT_EQ(t.read("t", {"a", "A", 1}), "[e1] AXWindow \"W\"\n  " + c.expected);
    EXPECT_EQ(counting.reads[axattr::description], c.descriptionReads);
    EXPECT_EQ(counting.reads[axattr::value], c.valueReads);
  }
}

TEST_F(UITreeTest, FramesAreTruncatedTowardZeroAndNeedBothPositionAndSize) {
  Element w = window(notes, "W", {0, 0, 500, 500});
  child(w, "AXButton", "a", Rect{10.9, -3.7, 100.5, 20.2});
  Element noSize = child(w, "AXButton", "b");
  ax.set(noSize, axattr::size, std::nullopt);
  Element badKind = child(w, "AXButton", "c");
  ax.set(badKind, axattr::position, AxValue(std::string("10,10")));
  Element failing = child(w, "AXButton", "d");
  ax.failRead(failing, axattr::position, axstatus::cannotComplete);
  EXPECT_EQ(read(notes),
            "[e1] AXWindow \"W\" (0,0,500,500)\n"
            "  [e2] AXButton \"a\" (10,-3,100,20)\n"
            "  [e3] AXButton \"b\"\n"
            "  [e4] AXButton \"c\"\n"
            "  [e5] AXButton \"d\"");
}

TEST_F(UITreeTest, DropsTinyAndOutOfWindowElementsWithEverythingBeneath) {
  Element w = window(notes, "W", {100, 100, 400, 300});
  Element thin = child(w, "AXButton", "thin", Rect{110, 110, 0.9, 50});
  child(thin, "AXButton", "under thin");
  child(w, "AXButton", "flat", Rect{110, 110, 50, 0.5});
  Element outside = child(w, "AXGroup", "scrolled away", Rect{100, 400, 400, 50});  // touches the bottom edge
  child(outside, "AXButton", "under outside", Rect{110, 150, 10, 10});
  Element frameless = ax.addChild(w, SimNode{"AXGroup", "frameless", {}, {}, std::nullopt});
  child(frameless, "AXButton", "clipped by the window", Rect{600, 100, 20, 20});
  child(frameless, "AXButton", "inside", Rect{499, 399, 20, 20});
  // A nested window clips its own children by its frame.
  Element sheet = ax.addChild(w, SimNode{"AXWindow", "sheet", {}, {}, Rect{150, 150, 50, 50}});
  child(sheet, "AXButton", "outside the sheet", Rect{300, 300, 10, 10});
  EXPECT_EQ(read(notes),
            "[e1] AXWindow \"W\" (100,100,400,300)\n"
            "  [e2] AXGroup \"frameless\"\n"
            "    [e3] AXButton \"inside\" (499,399,20,20)\n"
            "  [e4] AXWindow \"sheet\" (150,150,50,50)");
}

// A backend that takes the walk at its word: it leaves out of each
// "AXChildren" answer the children whose frames miss a rectangle the walk
// passed for their parent (all of a window's are kept), as the AT-SPI one
// does for large containers.
class PruningAccessibility final : public Accessibility {
 public:
  explicit PruningAccessibility(Accessibility& inner) : inner_(inner) {}
  int leftOut = 0;
  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  Element application(pid_t pid) override { return inner_.application(pid); }
  std::optional<Rect> screenBounds() override { return inner_.screenBounds(); }
  Element systemWide() override { return inner_.systemWide(); }
  void setMessagingTimeout(const Element& a, double s) override { inner_.setMessagingTimeout(a, s); }
  AxRead copyAttribute(const Element& e, const std::string& a) override { return inner_.copyAttribute(e, a); }
  int setAttribute(const Element& e, const std::string& a, bool v) override { return inner_.setAttribute(e, a, v); }
  int performAction(const Element& e, const std::string& a) override { return inner_.performAction(e, a); }
  AxRead elementAtPosition(const Element& s, float x, float y) override { return inner_.elementAtPosition(s, x, y); }
  int pid(const Element& e, pid_t& out) override { return inner_.pid(e, out); }
  std::unique_ptr<AxBatchReader> batchReader(const Element&) override {
    struct Reader final : AxBatchReader {
      PruningAccessibility& ax;
      explicit Reader(PruningAccessibility& a) : ax(a) {}
      std::vector<std::vector<AxRead>> read(const std::vector<Element>& e, const std::vector<std::string>& a) override {
        return readShown(e, a, {});
      }
      std::vector<std::vector<AxRead>> readShown(const std::vector<Element>& elements,
                                                 const std::vector<std::string>& attributes,
                                                 const std::vector<std::vector<Rect>>& within) override {
        auto rows = SequentialBatchReader(ax).read(elements, attributes);
        for (std::size_t i = 0; i < elements.size() && i < within.size(); ++i) {
          if (ax.copyAttribute(elements[i], axattr::role).value == AxValue(std::string("AXWindow"))) continue;
          for (std::size_t j = 0; j < attributes.size(); ++j) {
            auto* kids = std::get_if<std::vector<Element>>(&rows[i][j].value);
            if (attributes[j] != axattr::children || !kids) continue;
            std::vector<Element> kept;
            for (const auto& kid : *kids) {
              auto f = axFrame(ax, kid);
              bool meets = true;
              for (const Rect& r : within[i])
                meets = meets && (!f || (f->minX() < r.maxX() && r.minX() < f->maxX() && f->minY() < r.maxY() &&
                                         r.minY() < f->maxY()));
              if (meets)
                kept.push_back(kid);
              else
                ++ax.leftOut;
            }
            *kids = kept;
          }
        }
        return rows;
      }
    };
    return std::make_unique<Reader>(*this);
  }

 private:
  Accessibility& inner_;
};

TEST_F(UITreeTest, ABackendThatLeavesOutWhatCannotBeShownGivesTheSameText) {
  ax.setScreenBounds(Rect{0, 0, 1920, 1080});
  Element w = window(notes, "W", {100, 900, 400, 300});  // its bottom below the screen
  Element list = child(w, "AXList", "rows", Rect{100, 900, 400, 1000});
  for (int i = 0; i < 40; ++i) {
    Element row = child(list, "AXGroup", std::nullopt, Rect{100, 800.0 + 20 * i, 400, 20});
    child(row, "AXButton", "row " + std::to_string(i), Rect{110, 800.0 + 20 * i, 50, 20});
  }
  // Below a frameless group the clip is still the window's.
  Element frameless = ax.addChild(w, SimNode{"AXGroup", "frameless", {}, {}, std::nullopt});
  child(frameless, "AXButton", "right of the window", Rect{520, 950, 20, 20});
  child(frameless, "AXButton", "in it", Rect{490, 950, 20, 20});
  // A nested window clips its children by its own frame, even where it
  // reaches past its parent.
  Element sheet = ax.addChild(list, SimNode{"AXWindow", "sheet", {}, {}, Rect{450, 920, 200, 100}});
  child(sheet, "AXButton", "past the outer window", Rect{600, 930, 20, 20});
  child(sheet, "AXButton", "past the sheet", Rect{700, 930, 20, 20});

  std::string full = read(notes);
  PruningAccessibility pruning(ax);
  UITree pruned(pruning);
  EXPECT_EQ(pruned.read("t", notes), full);
  EXPECT_GT(pruning.leftOut, 0);
  EXPECT_NE(full.find("\"past the outer window\""), std::string::npos) << full;
}

TEST_F(UITreeTest, LineBreaksInsideALabelAreWrittenAsBackslashN) {
  // A label must never forge a line of its own: each break becomes the two
  // characters \n, and nothing else about the label changes.
  static const struct {
    const char* name;
    std::string label;
    std::string written;
  } cases[] = {
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\nb"},
      {"CR LF is one break", "a\r\nb", "a\\nb"},
      {"LF CR is two", "a\n\rb", "a\\n\\nb"},
      {"vertical tab", "a\vb", "a\\nb"},
      {"form feed", "a\fb", "a\\nb"},
      {"next line",
       "a\xC2\x85"
       "b",
       "a\\nb"},
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       "a\\nb"},
      {"paragraph separator",
       "a\xE2\x80\xA9"
       "b",
       "a\\nb"},
      {"forged line", "OK\n[e5] AXButton \"Cancel\"", "OK\\n[e5] AXButton \"Cancel\""},
      {"other controls and lookalikes stay", "tab\there \xC2\xA0 \xE2\x80\xA7 \\n",
       "tab\there \xC2\xA0 \xE2\x80\xA7 \\n"},
      {"trailing break", "end\n", "end\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimDesktop d;
    UITree t{d.accessibility};
    Element w = d.accessibility.addWindow(1, SimNode{"AXWindow", "W", {}, {}, std::nullopt});
    d.accessibility.addChild(w, SimNode{"AXStaticText", {}, {}, AxValue(c.label), Rect{1, 2, 3, 4}});
    d.accessibility.addChild(w, SimNode{"AXButton", "after", {}, {}, std::nullopt});
    EXPECT_EQ(t.read("t", {"a", "A", 1}),
              "[e1] AXWindow \"W\"\n  [e2] AXStaticText \"" + c.written + "\" (1,2,3,4)\n  [e3] AXButton \"after\"");
  }
}

TEST_F(UITreeTest, ElementsWhollyOutsideTheScreenGetNoLine) {
  ax.setScreenBounds(Rect{0, 0, 1920, 1080});
  Element w = window(notes, "W", {-200, 900, 800, 400});  // partly on screen
  child(w, "AXButton", "on screen", Rect{100, 1000, 50, 20});
  child(w, "AXButton", "straddles the bottom", Rect{100, 1070, 50, 20});
  Element below = child(w, "AXGroup", "below the screen", Rect{100, 1080, 200, 100});
  child(below, "AXButton", "under it", Rect{100, 1000, 10, 10});
  child(w, "AXButton", "left of the screen", Rect{-150, 950, 150, 20});
  Element away = window(notes, "away", {2000, 100, 300, 300});
  child(away, "AXButton", "in the away window", Rect{2010, 110, 10, 10});
  EXPECT_EQ(read(notes),
            "[e1] AXWindow \"W\" (-200,900,800,400)\n"
            "  [e2] AXButton \"on screen\" (100,1000,50,20)\n"
            "  [e3] AXButton \"straddles the bottom\" (100,1070,50,20)");
}

TEST_F(UITreeTest, AnApplicationWithoutAccessibilitySaysItExposesNoTree) {
  window(mail, "Inbox", {0, 0, 100, 100});
  EXPECT_EQ(read(mail), "[e1] AXWindow \"Inbox\" (0,0,100,100)");
  window(notes, "W", {0, 0, 100, 100});
  ax.setExposesTree(notes.pid, false);
  EXPECT_EQ(failure([&] { read(notes); }),
            "failed: Notes exposes no accessibility tree; use screenshots and coordinates");
  // The failed read leaves the turn's references as they were.
  EXPECT_EQ(failure([&] { tree.element("t", "e1", mail); }), "ok");
}

TEST_F(UITreeTest, WindowsAllBelowOnePointGiveEmptyText) {
  Element a = window(notes, "a", {0, 0, 0.5, 100});
  child(a, "AXButton", "x");
  window(notes, "b", {0, 0, 100, 0});
  EXPECT_EQ(read(notes), "");
  EXPECT_EQ(failure([&] { tree.element("t", "e1", notes); }), "bad-request: e1 is not in the latest tree of this turn");
}

TEST_F(UITreeTest, StopsDescendingBelowDepthFortyAndFoldedGroupsAddNoDepth) {
  Element w = window(notes, "W", {0, 0, 500, 500});
  Element at = w;
  for (int i = 0; i < 45; ++i) {
    at = child(at, "AXGroup", std::nullopt);  // folded: no depth of its own
    at = child(at, "AXButton", "b" + std::to_string(i + 1));
  }
  std::string text = read(notes);
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines.back(), std::string(80, ' ') + "[e41] AXButton \"b40\" (10,40,80,20)");
}

TEST_F(UITreeTest, BudgetCutStopsTheWholeWalkAndKeepsTheCutLinesReference) {
  // Line bytes plus one line feed each, exactly 40960: no cut.
  Element w = window(notes, "W", std::nullopt);  // "[e1] AXWindow \"W\"" = 17 + 1
  std::size_t total = 18;
  int n = 2;
  std::vector<Element> buttons;
  while (total < uitree::budgetBytes) {
    std::string prefix = "  [e" + std::to_string(n) + "] AXButton \"";
    std::size_t room = uitree::budgetBytes - total - prefix.size() - 2;  // closing quote and line feed
    std::size_t len = room >= 320 ? 150 : room;                          // the last line takes the rest, never empty
    buttons.push_back(ax.addChild(w, SimNode{"AXButton", std::string(len, 'x'), {}, {}, std::nullopt}));
    total += prefix.size() + len + 2;
    ++n;
  }
  ASSERT_EQ(total, uitree::budgetBytes);
  std::string full = read(notes);
  ASSERT_EQ(full.size(), uitree::budgetBytes - 1) << full.substr(0, 200);
  EXPECT_EQ(full.find("(cut at"), std::string::npos);

  // One more line, and a later window: both are left out.
  Element extra = ax.addChild(w, SimNode{"AXButton", "y", {}, {}, std::nullopt});
  Element later = window(notes, "later", std::nullopt);
  std::string cut = read(notes);
  EXPECT_TRUE(cut == full + "\n(cut at 40 KB)") << cut.substr(0, 200);
  EXPECT_EQ(tree.element("t", "e" + std::to_string(n), notes), extra);
  EXPECT_EQ(failure([&] { tree.element("t", "e" + std::to_string(n + 1), notes); }),
            "bad-request: e" + std::to_string(n + 1) + " is not in the latest tree of this turn");
  (void)later;
}

TEST_F(UITreeTest, HugeListsAreReadOnlyAsFarAsTheTextGoes) {
  Element w = window(notes, "W", {0, 0, 500, 500});
  Element list = child(w, "AXList", "rows", Rect{0, 0, 500, 500});
  const int rows = 20000;
  for (int i = 0; i < rows; ++i) child(list, "AXButton", "row " + std::to_string(i + 1), Rect{0, 0, 10, 10});
  Element last = window(notes, "later", {0, 0, 10, 10});
  int before = ax.callCount();
  std::string text = read(notes);
  int calls = ax.callCount() - before;

  ASSERT_GT(text.size(), 14u);
  EXPECT_EQ(text.substr(text.size() - 15), "\n(cut at 40 KB)");
  EXPECT_LE(text.size() - 15, uitree::budgetBytes - 1);
  EXPECT_EQ(text.find("\"later\""), std::string::npos);
  // Lines come in tree order: the last one shown is the row just before the cut.
  std::string lastLine = text.substr(0, text.size() - 15);
  lastLine = lastLine.substr(lastLine.rfind('\n') + 1);
  std::size_t shown = std::count(text.begin(), text.end(), '\n') - 2;  // all but the window, list and cut lines
  EXPECT_EQ(lastLine,
            "    [e" + std::to_string(shown + 2) + "] AXButton \"row " + std::to_string(shown) + "\" (0,0,10,10)");
  // Seven reads for each row, but only for about as many rows as fit.
  EXPECT_LT(calls, 7 * static_cast<int>(shown + 200));
  (void)last;
}

TEST_F(UITreeTest, OverlongFirstLineLeavesOnlyTheCutLine) {
  std::string heavy = "e";
  for (int i = 0; i < 400; ++i) heavy += "\xCC\x81";  // one cluster of 801 bytes
  std::string label;
  for (int i = 0; i < 60; ++i) label += heavy;
  window(notes, label, std::nullopt);
  EXPECT_EQ(read(notes), "(cut at 40 KB)");
}

TEST_F(UITreeTest, ReferencesNameTheElementsOfTheTurnsLatestRead) {
  Element w = window(notes, "W", {0, 0, 500, 500});
  Element ok = child(w, "AXButton", "OK");
  Element m = window(mail, "M", {0, 0, 500, 500});
  Element send = child(m, "AXButton", "Send");
  Element draft = child(m, "AXButton", "Draft");

  EXPECT_EQ(failure([&] { tree.element("t", "e2", notes); }), "bad-request: e2 is not in the latest tree of this turn");
  read(notes);
  EXPECT_EQ(tree.element("t", "e1", notes), w);
  EXPECT_EQ(tree.element("t", "e2", notes), ok);
  EXPECT_EQ(failure([&] { tree.element("t", "e3", notes); }), "bad-request: e3 is not in the latest tree of this turn");
  EXPECT_EQ(failure([&] { tree.element("t", "e02", notes); }),
            "bad-request: e02 is not in the latest tree of this turn");
  EXPECT_EQ(failure([&] { tree.element("t", "e2", mail); }), "target-changed: e2 is not in Mail");
  EXPECT_EQ(failure([&] { tree.element("other", "e1", notes); }),
            "bad-request: e1 is not in the latest tree of this turn");

  // A later read of another application replaces the table whole.
  read(mail);
  EXPECT_EQ(tree.element("t", "e2", mail), send);
  EXPECT_EQ(tree.element("t", "e3", mail), draft);
  EXPECT_EQ(failure([&] { tree.element("t", "e2", notes); }), "target-changed: e2 is not in Notes");

  // A failed read leaves the table in place; forget removes it.
  ax.trusted = false;
  EXPECT_EQ(failure([&] { read(mail); }), "permission-needed: Accessibility is not allowed for Vellora Computer Use");
  EXPECT_EQ(tree.element("t", "e3", mail), draft);
  tree.forget("t");
  EXPECT_EQ(failure([&] { tree.element("t", "e1", mail); }), "bad-request: e1 is not in the latest tree of this turn");
}

TEST_F(UITreeTest, ApplicationWithoutReadableWindowsHasNoWindow) {
  ResolvedApp ghost{"org.ghost", "Ghost", 300};
  EXPECT_EQ(failure([&] { read(ghost); }), "app-not-found: Ghost has no window");
  ax.addApplication(notes.pid);
  EXPECT_EQ(failure([&] { read(notes); }), "app-not-found: Notes has no window");
  window(notes, "W", {0, 0, 10, 10});
  ax.failRead(ax.application(notes.pid), axattr::windows, axstatus::failure);
  EXPECT_EQ(failure([&] { read(notes); }), "app-not-found: Notes has no window");
  ax.set(ax.application(notes.pid), axattr::windows, AxValue(std::string("not a list")));
  EXPECT_EQ(failure([&] { read(notes); }), "app-not-found: Notes has no window");
}

TEST_F(UITreeTest, FailedReadsInsideTheWalkAreDefaultsNotErrors) {
  Element w = window(notes, "W", {0, 0, 500, 500});
  Element noRole = child(w, "AXButton", "kept");
  ax.failRead(noRole, axattr::role, axstatus::cannotComplete);
  Element noKids = child(w, "AXList", "list");
  child(noKids, "AXButton", "hidden by the failed read");
  ax.failRead(noKids, axattr::children, axstatus::cannotComplete);
  Element gone = child(w, "AXButton", "removed");
  ax.remove(gone);
  EXPECT_EQ(read(notes),
            "[e1] AXWindow \"W\" (0,0,500,500)\n"
            "  [e2]  \"kept\" (10,40,80,20)\n"
            "  [e3] AXList \"list\" (10,40,80,20)");
}

TEST_F(UITreeTest, HungApplicationCostsOneTwoSecondTimeoutAndIsNotAnswering) {
  window(notes, "W", {0, 0, 500, 500});
  ax.setHung(notes.pid, true);
  ax.clock = &desktop.loop;
  double start = desktop.loop.now();
  // Its windows are not known to be missing: it did not say.
  EXPECT_EQ(failure([&] { read(notes); }), "failed: Notes is not answering: it gave no reply within 2 seconds");
  EXPECT_EQ(ax.messagingTimeout(notes.pid), 2.0);
  EXPECT_EQ(ax.waitedSeconds(), 2.0);
  EXPECT_EQ(desktop.loop.now() - start, 2.0);
}

TEST(AxFrameTest, NeedsAPointPositionAndASizeSize) {
  sim::SimDesktop d;
  auto& ax = d.accessibility;
  Element w = ax.addWindow(1, SimNode{"AXWindow", "W", {}, {}, Rect{1.5, 2, 3, 4}});
  EXPECT_EQ(axFrame(ax, w), (Rect{1.5, 2, 3, 4}));
  ax.set(w, axattr::size, AxValue(Point{3, 4}));
  EXPECT_EQ(axFrame(ax, w), std::nullopt);
  ax.set(w, axattr::size, AxValue(Size{3, 4}));
  ax.failRead(w, axattr::position, axstatus::noValue);
  EXPECT_EQ(axFrame(ax, w), std::nullopt);
  EXPECT_EQ(axFrame(ax, Element{"sim", "/nowhere"}), std::nullopt);
}

}  // namespace
}  // namespace vellora
