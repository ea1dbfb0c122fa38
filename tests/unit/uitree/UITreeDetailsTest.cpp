// The detailed tree: states and values at the end of each line, what is
// left out (role defaults, values that are the label, secure fields), the
// budget over the longer lines, and the plain text unchanged without it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/SimDesktop.h"
#include "session/Session.h"
#include "tests/unit/session/FakePresenter.h"
#include "uitree/UITree.h"

namespace vellora {
namespace {

using sim::SimNode;
using Words = std::vector<std::string>;

class UITreeDetailsTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  sim::SimAccessibility& ax = desktop.accessibility;
  UITree tree{desktop.accessibility};
  ResolvedApp notes{"org.notes", "Notes", 100};
  Element w = ax.addWindow(notes.pid, SimNode{"AXWindow", "Form", {}, {}, Rect{100, 80, 600, 400}});

  Element add(std::string role, std::optional<std::string> title, std::optional<AxValue> value, Words states = {}) {
    Element e = ax.addChild(w, SimNode{std::move(role), std::move(title), {}, std::move(value), Rect{110, 90, 80, 20}});
    if (!states.empty()) ax.set(e, axattr::states, states);
    return e;
  }
  std::string detailed() { return tree.read("t", notes, true); }
  std::string plain() { return tree.read("t", notes); }
};

TEST_F(UITreeDetailsTest, StatesComeInTheFixedOrderAfterTheFrameAndBeforeTheValue) {
  // Given in reverse and with a word outside the vocabulary.
  add("AXCheckBox", "Wrap", 1.0,
      {"busy", "invalid", "required", "pressed", "expanded", "selected", "checked", "disabled", "focused", "sparkly"});
  add("AXCheckBox", "Bold", 0.0, {"mixed", "collapsed", "editable"});
  add("AXButton", "Plain", std::nullopt);
  EXPECT_EQ(detailed(),
            "[e1] AXWindow \"Form\" (100,80,600,400)\n"
            "  [e2] AXCheckBox \"Wrap\" (110,90,80,20) "
            "{focused,disabled,checked,selected,expanded,pressed,required,invalid,busy} = \"1\"\n"
            "  [e3] AXCheckBox \"Bold\" (110,90,80,20) {mixed,collapsed,editable} = \"0\"\n"
            "  [e4] AXButton \"Plain\" (110,90,80,20)");
}

TEST_F(UITreeDetailsTest, StatesARolesElementsAlwaysHaveAreLeftOut) {
  add("AXTextField", "Name", std::string(), {"editable", "focused"});
  add("AXTextArea", {}, std::string(), {"editable"});
  add("AXComboBox", "Size", {}, {"collapsed"});
  add("AXComboBox", "Font", {}, {"expanded"});
  add("AXStaticText", "Note", {}, {"editable", "collapsed"});
  EXPECT_EQ(detailed(),
            "[e1] AXWindow \"Form\" (100,80,600,400)\n"
            "  [e2] AXTextField \"Name\" (110,90,80,20) {focused}\n"
            "  [e3] AXTextArea (110,90,80,20)\n"
            "  [e4] AXComboBox \"Size\" (110,90,80,20)\n"
            "  [e5] AXComboBox \"Font\" (110,90,80,20) {expanded}\n"
            "  [e6] AXStaticText \"Note\" (110,90,80,20) {collapsed,editable}");
}

TEST_F(UITreeDetailsTest, ValueIsShownWhenItIsNotTheLabel) {
  struct Case {
    const char* what;
    std::optional<std::string> title;
    std::optional<AxValue> value;
    const char* tail;  // what follows the role
  } cases[] = {
      {"typed text under a label", "Your name", std::string("Ada Lovelace"),
       " \"Your name\" (110,90,80,20) = \"Ada Lovelace\""},
      {"text that is the label", {}, std::string("Ada"), " \"Ada\" (110,90,80,20)"},
      {"text equal to the title", "Ada", std::string("Ada"), " \"Ada\" (110,90,80,20)"},
      {"empty text", "Your name", std::string(), " \"Your name\" (110,90,80,20)"},
      {"a range's number", "Volume", 42.0, " \"Volume\" (110,90,80,20) = \"42\""},
      {"a fraction, shortest form", "Progress", 0.25, " \"Progress\" (110,90,80,20) = \"0.25\""},
      {"negative zero", "Balance", -0.0, " \"Balance\" (110,90,80,20) = \"0\""},
      {"a toggle as a boolean", "Dark", true, " \"Dark\" (110,90,80,20) = \"1\""},
      {"a number without title", {}, 7.5, " (110,90,80,20) = \"7.5\""},
  };
  for (const auto& c : cases) {
    ax.remove(w);
    w = ax.addWindow(notes.pid, SimNode{"AXWindow", "Form", {}, {}, Rect{100, 80, 600, 400}});
    add("AXTextField", c.title, c.value);
    EXPECT_EQ(detailed(), std::string("[e1] AXWindow \"Form\" (100,80,600,400)\n  [e2] AXTextField") + c.tail)
        << c.what;
  }
}

TEST_F(UITreeDetailsTest, AComboBoxShowsItsChosenItemOverItsOwnValue) {
  Element size = add("AXComboBox", "Size", std::string("ignored"));
  ax.set(size, axattr::chosenValue, std::string("Large"));
  Element font = add("AXComboBox", "Sans", {});
  ax.set(font, axattr::chosenValue, std::string("Sans"));  // the toolkit names it after its item
  Element pick = add("AXComboBox", {}, std::string("Red"));
  ax.set(pick, axattr::chosenValue, std::string("Green"));
  EXPECT_EQ(detailed(),
            "[e1] AXWindow \"Form\" (100,80,600,400)\n"
            "  [e2] AXComboBox \"Size\" (110,90,80,20) = \"Large\"\n"
            "  [e3] AXComboBox \"Sans\" (110,90,80,20)\n"
            "  [e4] AXComboBox \"Red\" (110,90,80,20) = \"Green\"");
}

TEST_F(UITreeDetailsTest, LongAndMultiLineValuesAreWrittenLikeLabels) {
  std::string text = "first line\r\nsecond\nthird " + std::string(300, 'x');
  add("AXTextArea", "Notes", text);
  std::string expected = "first line\\nsecond\\nthird " + std::string(200 - 24, 'x');
  EXPECT_EQ(detailed(), "[e1] AXWindow \"Form\" (100,80,600,400)\n  [e2] AXTextArea \"Notes\" (110,90,80,20) = \"" +
                            expected + "\"");
}

TEST_F(UITreeDetailsTest, SecureFieldsNeverShowAValue) {
  Element password = add("AXTextField", "Password", std::string("hunter2"), {"focused"});
  ax.set(password, axattr::subrole, std::string(secureTextFieldSubrole));
  Element other = add("AXTextField", "Login", std::string("ada"));
  ax.set(other, axattr::subrole, std::string("AXSearchField"));
  EXPECT_EQ(detailed(),
            "[e1] AXWindow \"Form\" (100,80,600,400)\n"
            "  [e2] AXTextField \"Password\" (110,90,80,20) {focused}\n"
            "  [e3] AXTextField \"Login\" (110,90,80,20) = \"ada\"");
}

TEST_F(UITreeDetailsTest, WithoutDetailsTheTextIsThePlainTreeByteForByte) {
  add("AXTextField", "Your name", std::string("Ada"), {"focused", "required"});
  add("AXSlider", "Volume", 3.0, {"disabled"});
  Element password = add("AXTextField", "Password", std::string("hunter2"));
  ax.set(password, axattr::subrole, std::string(secureTextFieldSubrole));
  const std::string expected =
      "[e1] AXWindow \"Form\" (100,80,600,400)\n"
      "  [e2] AXTextField \"Your name\" (110,90,80,20)\n"
      "  [e3] AXSlider \"Volume\" (110,90,80,20)\n"
      "  [e4] AXTextField \"Password\" (110,90,80,20)";
  int before = ax.callCount();
  EXPECT_EQ(plain(), expected);
  int plainCalls = ax.callCount() - before;
  EXPECT_EQ(detailed(),
            "[e1] AXWindow \"Form\" (100,80,600,400)\n"
            "  [e2] AXTextField \"Your name\" (110,90,80,20) {focused,required} = \"Ada\"\n"
            "  [e3] AXSlider \"Volume\" (110,90,80,20) {disabled} = \"3\"\n"
            "  [e4] AXTextField \"Password\" (110,90,80,20)");
  // The plain read asks for nothing it does not write.
  before = ax.callCount();
  EXPECT_EQ(plain(), expected);
  EXPECT_EQ(ax.callCount() - before, plainCalls);
}

TEST_F(UITreeDetailsTest, TheBudgetCountsTheLongerLinesAndRefsStayInOrder) {
  // Every detailed line is 22 bytes longer than its plain one.
  const std::string detail = " {focused} = \"abcdefg\"";
  std::vector<Element> fields;
  for (int i = 0; i < 1200; ++i) fields.push_back(add("AXButton", "b", std::string("abcdefg"), {"focused"}));
  std::string text = detailed();
  ASSERT_GT(text.size(), 15u);
  ASSERT_EQ(text.substr(text.size() - 15), "\n(cut at 40 KB)");
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));  // element lines
  EXPECT_LE(text.size() - 15 + 1, uitree::budgetBytes);
  // The next line would not have fitted.
  std::string nextLine = "  [e" + std::to_string(lines + 1) + "] AXButton \"b\" (110,90,80,20)" + detail;
  EXPECT_GT(text.size() - 15 + 1 + nextLine.size() + 1, uitree::budgetBytes);
  // Line k names field k-1, as in the plain tree.
  EXPECT_NE(text.find("\n  [e" + std::to_string(lines) + "] AXButton \"b\" (110,90,80,20)" + detail + "\n(cut"),
            std::string::npos);
  EXPECT_EQ(tree.element("t", "e" + std::to_string(lines), notes), fields[lines - 2]);
  std::string plainText = plain();
  EXPECT_GT(std::count(plainText.begin(), plainText.end(), '\n'), static_cast<long>(lines));
}

TEST_F(UITreeDetailsTest, TheRequestReadsDetailsOnlyWhenTrue) {
  add("AXTextField", "Your name", std::string("Ada"), {"focused"});
  testing::RecordingOverlay overlay;
  testing::RecordingGuide guide;
  desktop.workspace.useLoop(desktop.loop);
  RunningApp app;
  app.pid = notes.pid;
  app.bundleIdentifier = notes.appId;
  app.localizedName = notes.name;
  app.executablePath = "/usr/bin/notes";
  desktop.workspace.setRunning({app});
  Platform platform = desktop.platform();
  auto session = Session::create(platform, overlay, guide);
  auto text = [&](Json request) {
    request.update({{"op", "uiTree"}, {"turn", "t"}, {"app", "org.notes"}});
    return session->handle(request.dump())["result"].value("text", std::string("(failed)"));
  };
  session->handle(Json{{"op", "grant"}, {"turn", "t"}, {"app", "org.notes"}}.dump());
  const std::string plainText =
      "[e1] AXWindow \"Form\" (100,80,600,400)\n  [e2] AXTextField \"Your name\" (110,90,80,20)";
  EXPECT_EQ(text({}), plainText);
  EXPECT_EQ(text({{"details", false}}), plainText);
  EXPECT_EQ(text({{"details", true}}), plainText + " {focused} = \"Ada\"");
}

}  // namespace
}  // namespace vellora
