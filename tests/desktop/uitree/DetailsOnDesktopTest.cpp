// The detailed tree over the AT-SPI backend against real applications:
// gtk3-widget-factory's states and slider value, gedit's text after typing,
// and a labelled field of a local HTML form in Firefox. Each window is moved
// away from the screen's origin. Run inside scripts/desktop; skipped without
// a display.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/X11Accessibility.h"
#include "platform/x11/X11Context.h"
#include "tests/harness/Deadline.h"
#include "tests/harness/Files.h"
#include "tests/harness/Process.h"
#include "uitree/UITree.h"
#include "wire/HelperError.h"

extern char** environ;

namespace vellora {
namespace {

using Clock = std::chrono::steady_clock;

bool eventually(const std::function<bool()>& condition, double seconds = 20) {
  return harness::eventually(condition, harness::within(std::chrono::duration<double>(seconds)));
}

using harness::commandOutput;

// A program started for one test, its output in the test's; killed by its
// pid when the test ends.
class Program : public harness::Process {
 public:
  explicit Program(std::vector<std::string> argv)
      : harness::Process(std::move(argv),
                         harness::ProcessOptions().streams(harness::Stream::Inherited, harness::Stream::Inherited,
                                                           harness::Stream::Inherited)) {}
};

// A fresh folder, removed with its contents.
struct TempDir {
  harness::TempFolder folder{"vellora-details"};
  std::filesystem::path path{folder.path()};
};

class DetailsOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test desktop (scripts/desktop run)";
    ASSERT_TRUE(ax.isProcessTrusted()) << "accessibility is not on in this desktop";
  }

  std::string detailed(const ResolvedApp& app) {
    try {
      return tree.read("t", app, true);
    } catch (const HelperError& e) {
      return "error: " + e.message();
    }
  }
  // Waits for a read whose text matches, and returns it (the last read when
  // none did).
  std::string waitFor(const ResolvedApp& app, const std::string& pattern, double seconds = 30) {
    std::string text;
    eventually([&] { return std::regex_search(text = detailed(app), std::regex(pattern)); }, seconds);
    return text;
  }
  // Moves the process's (first) top-level window to (x, y) and focuses it.
  static std::string place(pid_t pid, int x, int y) {
    std::string window;
    eventually([&] {
      window = commandOutput("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null | tail -1");
      while (!window.empty() && window.back() == '\n') window.pop_back();
      return !window.empty();
    });
    if (window.empty()) return window;
    commandOutput("xdotool windowmove " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                  " windowactivate --sync " + window + " 2>/dev/null");
    return window;
  }

  x11::X11Context context;
  x11::X11Accessibility ax{context};
  UITree tree{ax};
};

TEST_F(DetailsOnDesktopTest, WidgetFactoryShowsDisabledCheckedFocusedAndTheSlidersNumber) {
  Program factory({"gtk3-widget-factory"});
  ResolvedApp app{"gtk3-widget-factory", "Widget Factory", factory.pid()};
  ASSERT_FALSE(place(factory.pid(), 140, 90).empty());
  std::string text = waitFor(app, R"(AXSlider[^\n]* = "-?[0-9.]+")");
  SCOPED_TRACE(text);
  // The factory's first page: an insensitive entry, a checked box, the
  // entry that has the focus, sliders at their values.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXTextField[^\n]*\) \{disabled\})"))) << "disabled entry";
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXCheckBox "[^"\n]*"[^\n]*\{[^}\n]*checked[^}\n]*\} = "1")")))
      << "checked box";
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXCheckBox "[^"\n]*"[^\n]* = "0")"))) << "unchecked box";
  EXPECT_TRUE(
      std::regex_search(text, std::regex(R"(AXSlider[^\n]*\([0-9]+,[0-9]+,[0-9]+,[0-9]+\)[^\n]* = "-?[0-9.]+")")))
      << "slider value";
  // A combo box named after its icon shows the item chosen in it.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXComboBox "[^"\n]*-symbolic"[^\n]* = "[A-Z][a-z]+")")))
      << "combo box value";
  // A plain read of the same window says none of it.
  std::string plain = tree.read("t", app);
  EXPECT_EQ(plain.find(" {"), std::string::npos);
  EXPECT_EQ(plain.find(" = \""), std::string::npos);

  // Click an entry that takes input and has no focus yet: the tree moves
  // the focus to it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\] AXTextField "entry" (\((\d+),(\d+),(\d+),(\d+)\))\n)")));
  const std::string frame = m[1].str();
  int cx = std::stoi(m[2]) + std::stoi(m[4]) / 2, cy = std::stoi(m[3]) + std::stoi(m[5]) / 2;
  commandOutput("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1");
  const std::string focusedLine = R"(AXTextField "entry" \()" + frame.substr(1, frame.size() - 2) + R"(\) \{focused\})";
  std::string focused = waitFor(app, focusedLine, 15);
  EXPECT_TRUE(std::regex_search(focused, std::regex(focusedLine))) << frame << "\n" << focused;
  // Only one element has the keyboard focus (focused comes first in braces).
  std::size_t count = 0;
  for (std::size_t at = focused.find("{focused"); at != std::string::npos; at = focused.find("{focused", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << focused;
}

TEST_F(DetailsOnDesktopTest, GeditsTextAreaShowsTheTypedText) {
  TempDir home;
  Program gedit({"gedit", "--new-window", "--standalone"});
  ResolvedApp app{"gedit", "gedit", gedit.pid()};
  ASSERT_FALSE(place(gedit.pid(), 160, 110).empty());
  waitFor(app, R"(AXTextArea[^\n]*\{focused\})");
  commandOutput("xdotool type --delay 20 'Ada wrote'");
  commandOutput("xdotool key Return");
  commandOutput("xdotool type --delay 20 'the first program'");
  // gedit's text view has no name: its text is its label already, so it is
  // not written a second time as the value.
  const std::string line = R"(AXTextArea "Ada wrote\\nthe first program" \(\d+,\d+,\d+,\d+\) \{focused\}\n)";
  std::string text = waitFor(app, line);
  EXPECT_TRUE(std::regex_search(text + "\n", std::regex(line))) << text;
}

TEST_F(DetailsOnDesktopTest, FirefoxFormFieldShowsTheTypedValueAndHidesThePassword) {
  TempDir dir;
  {
    std::ofstream page(dir.path / "form.html");
    page << "<!doctype html><title>Signup form</title><form>"
            "<label>Your name <input id=name autofocus></label>"
            "<label>Secret <input type=password></label>"
            "<label><input type=checkbox checked> Agree</label>"
            "<label>Size <select><option>Small<option selected>Large</select></label>"
            "<button disabled>Later</button></form>";
  }
  std::filesystem::create_directory(dir.path / "profile");
  setenv("GNOME_ACCESSIBILITY", "1", 1);
  Program firefox(
      {"firefox-esr", "--no-remote", "--profile", (dir.path / "profile").string(), (dir.path / "form.html").string()});
  ResolvedApp app{"firefox-esr", "Firefox", firefox.pid()};
  ASSERT_FALSE(place(firefox.pid(), 180, 120).empty());
  std::string before = waitFor(app, R"(AXTextField "Your name"[^\n]*\{focused)", 60);
  ASSERT_TRUE(std::regex_search(before, std::regex(R"(AXTextField "Your name"[^\n]*\{focused)"))) << before;
  commandOutput("xdotool type --delay 30 'Ada Lovelace'");
  commandOutput("xdotool key Tab");
  commandOutput("xdotool type --delay 30 'hunter2'");
  std::string text = waitFor(app, R"(AXTextField "Your name"[^\n]* = "Ada Lovelace")", 30);
  SCOPED_TRACE(text);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXTextField "Your name"[^\n]* = "Ada Lovelace")")));
  EXPECT_TRUE(eventually([&] { return detailed(app).find("\"Secret\"") != std::string::npos; }));
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXCheckBox "Agree"[^\n]*\{checked\} = "1")")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXButton "Later"[^\n]*\{disabled\})")));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(AXComboBox "Size"[^\n]* = "Large")")));
}

}  // namespace
}  // namespace vellora
