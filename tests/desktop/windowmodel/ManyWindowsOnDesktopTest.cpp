// The window model among many windows: a change to one of them is in the
// very next fresh read, the front check sees a focus change and a restack
// the moment the server made them, and one process is described as the
// list of every running application describes it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/x11/X11Workspace.h"
#include "tests/desktop/windowmodel/WindowModelFixture.h"

namespace vellora::x11 {
namespace {

class ManyWindowsOnDesktop : public WindowModelOnDesktop {
 protected:
  // `count` managed windows of this process, spread where people leave
  // windows, all listed by the model.
  void openMany(int count) { ASSERT_TRUE(WindowModelOnDesktop::openMany(many, count)); }

  // What a full scan on a connection of its own says at this moment.
  X11WindowScan full(bool viewableOnly) { return X11WindowServer::fullScan(display, viewableOnly); }

  std::vector<Window> many;
  X11Workspace workspace{context};
};

TEST_F(ManyWindowsOnDesktop, AChangeToOneWindowAmongManyIsInTheNextRead) {
  openMany(150);
  Window popup = open(700, 400, 200, 120, "popup among many", true);
  ASSERT_TRUE(eventually([&] { return listed(popup).has_value(); }));
  // Warm: the model has read them all; from here each read pays for what
  // changed alone, and must still see it.
  windows.scan(false);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    Window w = many[static_cast<std::size_t>(i * 11 % int(many.size()))];
    const std::string title = "changed " + std::to_string(i);
    setTitle(w, title);
    XSync(display, False);
    auto seen = listed(w, false);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->title, title);

    const int x = 300 + 41 * i, y = 200 + 13 * i;
    XMoveWindow(display, popup, x, y);
    XSync(display, False);
    auto moved = listed(popup);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->bounds, (Rect{double(x), double(y), 200, 120}));
    auto owner = ownerAt(context.threadDisplay(), x + 10, y + 10);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->window, popup);
  }
}

TEST_F(ManyWindowsOnDesktop, TheFrontCheckSeesAFocusChangeAndARestackAsSoonAsTheServerHasThem) {
  desktop::App terminal({"xterm", "-geometry", "60x12+420+260", "-T", "front-xterm"});
  openMany(120);
  Window xterm = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : windows.scan(true).windows)
      if (w.pid == terminal.pid()) xterm = w.id;
    return xterm != 0;
  })) << "xterm never showed its window";
  windows.scan(false);
  workspace.frontmostApplication();

  // The manager acts on its own time: once a full scan shows what it did,
  // the model's very next fresh answer must show it too.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const bool toTerminal = i % 2 == 0;
    const Window target = toTerminal ? xterm : many[static_cast<std::size_t>(i * 17 % int(many.size()))];
    const pid_t owner = toTerminal ? terminal.pid() : getpid();
    message(target, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
    XSync(display, False);
    ASSERT_TRUE(eventually([&] { return full(false).activeWindow == target; })) << "the manager never focused it";
    auto front = workspace.frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, owner);
    EXPECT_TRUE(front->isActive);
    EXPECT_EQ(windows.scan(false).activeWindow, target);

    // Raised without focus: first in the list, the front application
    // unchanged.
    const Window raised = many[static_cast<std::size_t>(i * 29 % int(many.size()))];
    XRaiseWindow(display, raised);
    XSync(display, False);
    ASSERT_TRUE(eventually([&] {
      auto all = full(true).windows;
      return !all.empty() && all.front().id == raised;
    })) << "the manager never raised it";
    auto list = windows.scan(true).windows;
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().id, raised);
    if (full(false).activeWindow == target) {
      front = workspace.frontmostApplication();
      ASSERT_TRUE(front);
      EXPECT_EQ(front->pid, owner);
    }
  }
}

auto fieldsOf(const RunningApp& a) {
  return std::tie(a.bundleIdentifier, a.executablePath, a.localizedName, a.activationPolicy, a.isActive, a.pid,
                  a.iconPath);
}

std::string describe(const RunningApp& a) {
  return std::to_string(a.pid) + " " + a.bundleIdentifier.value_or("<no id>") + " '" +
         a.localizedName.value_or("<no name>") + "' policy " + std::to_string(a.activationPolicy) +
         (a.isActive ? " active" : "");
}

TEST_F(ManyWindowsOnDesktop, OneProcessIsDescribedAsTheListOfEveryApplicationDescribesIt) {
  desktop::App terminal({"xterm", "-geometry", "60x12+420+260", "-T", "described-xterm"});
  desktop::App factory({"gtk3-widget-factory"});
  // This process shows windows of several kinds, many of one: the kinds
  // after the first may be the ones that name it.
  openMany(40);
  Window popup = open(900, 500, 160, 100, "a popup of its own", true);
  Window named = open(640, 420, 300, 200, "named like a terminal");
  XClassHint hint{const_cast<char*>("xterm"), const_cast<char*>("XTerm")};
  XSetClassHint(display, named, &hint);
  XSync(display, False);
  ASSERT_TRUE(eventually([&] {
    bool xterm = false, gtk = false;
    for (const auto& w : windows.scan(true).windows) {
      xterm = xterm || w.pid == terminal.pid();
      gtk = gtk || w.pid == factory.pid();
    }
    return xterm && gtk && listed(popup) && listed(named);
  })) << "the applications never showed their windows";

  std::string mismatch;
  const bool agreed = eventually([&] {
    mismatch.clear();
    auto all = workspace.runningApplications();
    for (const auto& app : all) {
      auto one = workspace.runningApplication(app.pid);
      if (!one || fieldsOf(*one) != fieldsOf(app))
        mismatch += "listed " + describe(app) + ", alone " + (one ? describe(*one) : "nothing") + "\n";
    }
    auto front = workspace.frontmostApplication();
    auto active = std::find_if(all.begin(), all.end(), [](const RunningApp& a) { return a.isActive; });
    if (front.has_value() != (active != all.end()) || (front && fieldsOf(*front) != fieldsOf(*active)))
      mismatch += "front " + (front ? describe(*front) : "nothing") + "\n";
    // At a moment when the list itself stood still.
    auto again = workspace.runningApplications();
    bool still = again.size() == all.size() && std::equal(all.begin(), all.end(), again.begin(),
                                                          [](auto& a, auto& b) { return fieldsOf(a) == fieldsOf(b); });
    return still && mismatch.empty();
  });
  EXPECT_TRUE(agreed) << mismatch;
}

}  // namespace
}  // namespace vellora::x11
