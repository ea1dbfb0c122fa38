// Only windows clip: an element inside a scrolled or offset container that
// lies outside the container's own frame but inside its window stays in
// the tree; one outside its window goes, with everything beneath it.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/SimDesktop.h"
#include "uitree/UITree.h"

namespace vellora {
namespace {

using sim::SimNode;

TEST(UITreeClipTest, FramedContainersPassTheirWindowsClipOnUnchanged) {
  static const struct {
    const char* name;
    const char* containerRole;
    Rect container;
    Rect button;
    bool buttonListed;
  } cases[] = {
      {"a button beside its scroll area, inside the window",
       "AXScrollArea",
       {0, 40, 200, 100},
       {300, 300, 60, 20},
       true},
      {"a button below its labelled group, inside the window", "AXGroup", {10, 40, 100, 50}, {10, 400, 60, 20}, true},
      {"a button inside its container", "AXGroup", {10, 40, 300, 300}, {20, 50, 60, 20}, true},
      {"a button outside the window", "AXScrollArea", {0, 40, 200, 100}, {700, 300, 60, 20}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimDesktop desktop;
    UITree tree{desktop.accessibility};
    ResolvedApp notes{"org.notes", "Notes", 100};
    Element window = desktop.accessibility.addWindow(notes.pid, SimNode{"AXWindow", "W", {}, {}, Rect{0, 0, 500, 500}});
    Element container = desktop.accessibility.addChild(window, SimNode{c.containerRole, "Pane", {}, {}, c.container});
    desktop.accessibility.addChild(container, SimNode{"AXButton", "OK", {}, {}, c.button});
    std::string text = tree.read("t", notes);
    EXPECT_NE(text.find("AXWindow \"W\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Pane\""), std::string::npos) << text;
    EXPECT_EQ(text.find("AXButton \"OK\"") != std::string::npos, c.buttonListed) << text;
  }
}

}  // namespace
}  // namespace vellora
