// The tree reader and the accessibility backend against real GTK
// applications on the test desktop: what the tree lists, pressing a
// reference, the hit test, focus and minimized state, and an application
// that stops answering. Run inside scripts/desktop; skipped without a
// display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ax/ElementFrame.h"
#include "platform/x11/X11Accessibility.h"
#include "platform/x11/X11Context.h"
#include "tests/harness/Deadline.h"
#include "tests/harness/Process.h"
#include "uitree/UITree.h"
#include "wire/HelperError.h"

extern char** environ;

namespace vellora {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A program started for one test, with its standard output readable; killed
// (and continued first, should a test have stopped it) when the test ends.
class Program : public harness::Process {
 public:
  explicit Program(std::vector<std::string> argv)
      : harness::Process(std::move(argv),
                         harness::ProcessOptions().streams(harness::Stream::Inherited, harness::Stream::Piped,
                                                           harness::Stream::Inherited)) {}
  ~Program() { signal(SIGCONT); }

  // Waits for a line on standard output, up to the deadline.
  bool waitForLine(const std::string& line, double seconds) {
    auto deadline = harness::within(std::chrono::duration<double>(seconds));
    while (auto next = outputLine(deadline))
      if (*next == line) return true;
    return false;
  }

  // The exit status once it has ended, up to the deadline.
  std::optional<int> waitExit(double seconds) {
    return harness::Process::waitExit(harness::within(std::chrono::duration<double>(seconds)));
  }
};

bool eventually(const std::function<bool()>& condition, double seconds = 10) {
  return harness::eventually(condition, harness::within(std::chrono::duration<double>(seconds)));
}

// The reference of the first line matching a pattern such as
// `AXButton "Add one"`, or empty.
std::string refOf(const std::string& text, const std::string& rolePattern) {
  std::smatch m;
  std::regex line("\\[(e[0-9]+)\\] " + rolePattern);
  return std::regex_search(text, m, line) ? m[1].str() : "";
}

class UITreeOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test desktop (scripts/desktop run)";
    ASSERT_TRUE(ax.isProcessTrusted()) << "accessibility is not on in this desktop";
  }

  // Starts the test windows and waits until both trees are readable and
  // hold still: the window manager places the second window more than once
  // while it is minimized, and a read in between may find its button
  // outside it. Its last place is the one the app moves it to.
  std::unique_ptr<Program> startTreeApp() {
    auto app = std::make_unique<Program>(std::vector<std::string>{
        "/usr/bin/python3", std::string(VELLORA_SOURCE_DIR) + "/tests/desktop/uitree/tree_app.py"});
    EXPECT_TRUE(app->waitForLine("ready", 15));
    ResolvedApp r{"tree", "Tree Test", app->pid()};
    std::string before;
    EXPECT_TRUE(eventually([&] {
      try {
        std::string text = tree.read("t", r);
        bool same = text == before;
        before = text;
        return same && text.find("Count: 0") != std::string::npos &&
               text.find("AXWindow \"Tree Test Tools\" (600,60,") != std::string::npos &&
               text.find("AXButton \"Tool\"") != std::string::npos;
      } catch (const HelperError&) {
        return false;
      }
    }));
    return app;
  }

  x11::X11Context context;
  x11::X11Accessibility ax{context};
  UITree tree{ax};
};

TEST_F(UITreeOnDesktopTest, ListsTheWidgetsOfARealWindowWithRefs) {
  auto app = startTreeApp();
  ResolvedApp r{"tree", "Tree Test", app->pid()};
  std::string text = tree.read("t", r);
  SCOPED_TRACE(text);
  static const char* const expected[] = {
      R"(\[e1\] AXWindow "Tree Test" \(-?\d+,-?\d+,\d+,\d+\))",
      R"(\n  \[e\d+\] AXStaticText "Count: 0" \(\d+,\d+,\d+,\d+\))",
      R"(\n  \[e\d+\] AXButton "Add one" \(\d+,\d+,\d+,\d+\))",
      R"(\n  \[e\d+\] AXButton "Reset" \(\d+,\d+,\d+,\d+\))",
      R"(\n  \[e\d+\] AXCheckBox "Remember" \(\d+,\d+,\d+,\d+\))",
      R"(\n  \[e\d+\] AXTextField "héllo wörld" \(\d+,\d+,\d+,\d+\))",
      R"(\n\[e\d+\] AXWindow "Tree Test Tools")",
      R"(\n  \[e\d+\] AXButton "Tool")",
  };
  for (const char* pattern : expected) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(std::regex_search(text, std::regex(pattern)));
  }
  // References run e1, e2, … in line order.
  std::regex ref(R"(\[e(\d+)\])");
  int next = 1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it)
    EXPECT_EQ(std::stoi((*it)[1]), next++);
}

TEST_F(UITreeOnDesktopTest, PressingARefActsOnTheApplication) {
  auto app = startTreeApp();
  ResolvedApp r{"tree", "Tree Test", app->pid()};
  std::string text = tree.read("t", r);
  std::string add = refOf(text, R"(AXButton "Add one")");
  std::string remember = refOf(text, R"(AXCheckBox "Remember")");
  std::string field = refOf(text, "AXTextField");
  ASSERT_FALSE(add.empty()) << text;
  ASSERT_FALSE(remember.empty()) << text;

  Element button = tree.element("t", add, r);
  EXPECT_EQ(ax.performAction(button, "AXPress"), axstatus::success);
  EXPECT_EQ(ax.performAction(button, "AXPress"), axstatus::success);
  EXPECT_TRUE(eventually([&] { return tree.read("t", r).find(R"(AXStaticText "Count: 2")") != std::string::npos; }));

  Element check = tree.element("t", remember, r);
  EXPECT_EQ(ax.copyAttribute(check, axattr::value).value, AxValue(0.0));
  EXPECT_EQ(ax.performAction(check, "AXPress"), axstatus::success);
  EXPECT_TRUE(eventually([&] { return ax.copyAttribute(check, axattr::value).value == AxValue(1.0); }));

  // A text field is not "pressed" (that would submit it): the caller clicks.
  EXPECT_EQ(ax.performAction(tree.element("t", field, r), "AXPress"), axstatus::actionUnsupported);
}

TEST_F(UITreeOnDesktopTest, AnswersTheHitTestFocusAndMinimizedState) {
  auto app = startTreeApp();
  ResolvedApp r{"tree", "Tree Test", app->pid()};
  std::string text = tree.read("t", r);
  Element button = tree.element("t", refOf(text, R"(AXButton "Reset")"), r);
  auto frame = axFrame(ax, button);
  ASSERT_TRUE(frame.has_value());

  AxRead hit =
      ax.elementAtPosition(ax.systemWide(), static_cast<float>(frame->midX()), static_cast<float>(frame->midY()));
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(std::get<Element>(hit.value), button);
  pid_t owner = 0;
  EXPECT_EQ(ax.pid(button, owner), axstatus::success);
  EXPECT_EQ(owner, app->pid());

  Element application = ax.application(app->pid());
  AxRead windowsRead = ax.copyAttribute(application, axattr::windows);
  auto windows = windowsRead.as<std::vector<Element>>();
  ASSERT_TRUE(windows && windows->size() == 2) << text;
  Element main = (*windows)[0], tools = (*windows)[1];
  EXPECT_EQ(ax.copyAttribute(button, axattr::window).value, AxValue(main));
  EXPECT_EQ(ax.copyAttribute(main, axattr::minimized).value, AxValue(false));
  EXPECT_EQ(ax.copyAttribute(tools, axattr::minimized).value, AxValue(true));
  EXPECT_TRUE(eventually([&] { return ax.copyAttribute(application, axattr::focusedWindow).value == AxValue(main); }));
  EXPECT_EQ(ax.copyAttribute(main, axattr::title).value, AxValue(std::string("Tree Test")));
}

TEST_F(UITreeOnDesktopTest, ABackgroundApplicationsFocusedWindowIsItsTopmostShownOne) {
  auto app = startTreeApp();
  Element application = ax.application(app->pid());
  AxRead windowsRead = ax.copyAttribute(application, axattr::windows);
  auto windows = windowsRead.as<std::vector<Element>>();
  ASSERT_TRUE(windows && !windows->empty());
  Element main = (*windows)[0];
  Program other({"zenity", "--info", "--text=in front"});
  // Once the other application has taken the focus, none of ours is active.
  ASSERT_TRUE(eventually(
      [&] {
        Element focusApp = ax.application(other.pid());
        return focusApp && ax.copyAttribute(focusApp, axattr::frontmost).value == AxValue(true);
      },
      15));
  EXPECT_EQ(ax.copyAttribute(application, axattr::frontmost).value, AxValue(false));
  EXPECT_EQ(ax.copyAttribute(application, axattr::focusedWindow).value, AxValue(main));
}

TEST_F(UITreeOnDesktopTest, AStoppedApplicationCostsAtMostTheTimeout) {
  auto app = startTreeApp();
  ResolvedApp r{"tree", "Tree Test", app->pid()};
  Element application = ax.application(app->pid());
  ASSERT_TRUE(application);
  ASSERT_EQ(kill(app->pid(), SIGSTOP), 0);

  auto start = Clock::now();
  try {
    tree.read("t", r);
    ADD_FAILURE() << "read a stopped application";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.message(), "Tree Test is not answering: it gave no reply within 2 seconds");
  }
  double took = secondsSince(start);
  EXPECT_GE(took, 1.9);
  EXPECT_LE(took, 3.0);

  ax.setMessagingTimeout(application, 1.0);
  start = Clock::now();
  AxRead focus = ax.copyAttribute(application, axattr::focusedWindow);
  took = secondsSince(start);
  EXPECT_EQ(focus.status, axstatus::cannotComplete);
  EXPECT_LE(took, 1.5);

  // Once it runs again it answers again.
  kill(app->pid(), SIGCONT);
  ax.setMessagingTimeout(application, 2.0);
  EXPECT_TRUE(eventually([&] {
    try {
      return tree.read("t", r).find("Count: 0") != std::string::npos;
    } catch (const HelperError&) {
      return false;
    }
  }));
}

TEST_F(UITreeOnDesktopTest, PressesTheButtonOfAnApplicationNobodyHereWrote) {
  Program zenity({"zenity", "--entry", "--title=Rename", "--text=New name:", "--entry-text=draft"});
  ResolvedApp r{"org.gnome.Zenity", "Zenity", zenity.pid()};
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        try {
          text = tree.read("t", r);
          return text.find(R"(AXButton "Cancel")") != std::string::npos;
        } catch (const HelperError&) {
          return false;
        }
      },
      15))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[e1\] AXWindow "Rename")"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXTextField "draft")"))) << text;
  EXPECT_EQ(ax.performAction(tree.element("t", refOf(text, R"(AXButton "Cancel")"), r), "AXPress"), axstatus::success);
  // zenity leaves with status 1 when cancelled.
  EXPECT_EQ(zenity.waitExit(10), 1);
}

TEST_F(UITreeOnDesktopTest, ThePageOfANotebookWithHiddenTabsIsRead) {
  // gedit with one document hides its tabs: the tab has no extents of its
  // own, but the text area it holds is on screen and must be listed.
  Program gedit({"gedit", "--standalone"});
  ResolvedApp r{"org.gnome.gedit", "gedit", gedit.pid()};
  std::string text;
  EXPECT_TRUE(eventually(
      [&] {
        try {
          text = tree.read("t", r);
          return text.find("AXTextArea") != std::string::npos;
        } catch (const HelperError&) {
          return false;
        }
      },
      15))
      << text;
}

}  // namespace
}  // namespace vellora
