// The screen list and the reduce-motion setting from a real X server: a dock
// of this test reserves a strip at the top, and this test briefly acts as
// the desktop's settings manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11Screens.h"
#include "tests/harness/Deadline.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vellora::x11 {
namespace {

class ScreensOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  Display* display_ = nullptr;
  X11Context context_;
  X11Screens screens_{context_};
};

TEST_F(ScreensOnDesktopTest, ScreenIsFlippedToBottomLeftAndItsVisibleFrameLeavesOutADock) {
  int s = DefaultScreen(display_);
  const double width = DisplayWidth(display_, s), height = DisplayHeight(display_, s);
  auto before = screens_.screens();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0].frame, (Rect{0, 0, width, height}));
  // The layout kept from the desktop's notices, read once before the dock.
  EXPECT_EQ(screens_.knownScreens()[0].visibleFrame, before[0].visibleFrame);

  // A dock along the top edge, 30 pixels high.
  XSetWindowAttributes a{};
  Window dock = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width), 30, 0,
                              CopyFromParent, InputOutput, CopyFromParent, 0, &a);
  long type = static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DOCK"));
  XChangeProperty(display_, dock, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  long strut[12] = {0, 0, 30, 0, 0, 0, 0, 0, 0, static_cast<long>(width) - 1, 0, 0};
  XChangeProperty(display_, dock, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 12);
  XChangeProperty(display_, dock, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(strut), 4);
  XMapWindow(display_, dock);
  XSync(display_, False);

  const Rect expected{0, 0, width, height - 30};
  std::vector<Screen> now;
  harness::eventually([&] {
    now = screens_.screens();
    return !now.empty() && now[0].visibleFrame == expected;
  });
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now[0].frame, (Rect{0, 0, width, height}));
  EXPECT_EQ(now[0].visibleFrame, expected);
  EXPECT_TRUE(harness::eventually([&] {
    now = screens_.knownScreens();
    return !now.empty() && now[0].visibleFrame == expected;
  })) << "the kept layout missed the manager's new work area";
  XDestroyWindow(display_, dock);
  XSync(display_, False);
}

// One integer setting in the XSETTINGS wire form, least significant byte
// first.
std::string settingsWith(const std::string& name, std::int32_t value) {
  std::string out;
  auto card = [&](std::uint32_t v, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  card(0, 4);  // byte order LSBFirst, then padding
  card(7, 4);  // serial
  card(2, 4);  // two settings: a string first, to be skipped
  std::string other = "Net/ThemeName", theme = "Adwaita";
  card(1, 1), card(0, 1), card(static_cast<std::uint32_t>(other.size()), 2);
  out += other + std::string((4 - other.size() % 4) % 4, '\0');
  card(0, 4), card(static_cast<std::uint32_t>(theme.size()), 4);
  out += theme + std::string((4 - theme.size() % 4) % 4, '\0');
  card(0, 1), card(0, 1), card(static_cast<std::uint32_t>(name.size()), 2);
  out += name + std::string((4 - name.size() % 4) % 4, '\0');
  card(0, 4), card(static_cast<std::uint32_t>(value), 4);
  return out;
}

TEST_F(ScreensOnDesktopTest, ReduceMotionFollowsTheAnimationsSetting) {
  Atom selection = atom(("_XSETTINGS_S" + std::to_string(DefaultScreen(display_))).c_str());
  if (XGetSelectionOwner(display_, selection) != None) GTEST_SKIP() << "a settings manager already runs";
  EXPECT_FALSE(screens_.reduceMotion());
  EXPECT_FALSE(screens_.knownReduceMotion());

  XSetWindowAttributes a{};
  Window manager = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                 CopyFromParent, 0, &a);
  Atom settings = atom("_XSETTINGS_SETTINGS");
  for (std::int32_t enabled : {0, 1}) {
    SCOPED_TRACE(enabled);
    std::string bytes = settingsWith("Gtk/EnableAnimations", enabled);
    XChangeProperty(display_, manager, settings, settings, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    if (XGetSelectionOwner(display_, selection) != manager) {
      XSetSelectionOwner(display_, selection, manager, CurrentTime);
      // As a settings daemon announces itself to the screen's clients.
      XEvent message{};
      message.xclient.type = ClientMessage;
      message.xclient.window = DefaultRootWindow(display_);
      message.xclient.message_type = atom("MANAGER");
      message.xclient.format = 32;
      message.xclient.data.l[0] = CurrentTime;
      message.xclient.data.l[1] = static_cast<long>(selection);
      message.xclient.data.l[2] = static_cast<long>(manager);
      XSendEvent(display_, DefaultRootWindow(display_), False, StructureNotifyMask, &message);
    }
    XSync(display_, False);
    EXPECT_EQ(screens_.reduceMotion(), enabled == 0);
    // Kept from the daemon's announcement, then from its property's change.
    EXPECT_TRUE(harness::eventually([&] { return screens_.knownReduceMotion() == (enabled == 0); }));
  }
  XDestroyWindow(display_, manager);
  XSync(display_, False);
  EXPECT_FALSE(screens_.reduceMotion());
  EXPECT_TRUE(harness::eventually([&] { return !screens_.knownReduceMotion(); })) << "the daemon's end went unseen";
}

}  // namespace
}  // namespace vellora::x11
