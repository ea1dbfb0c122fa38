// The overlay's follow against the window model on the private test
// desktop: over a still window its ticks send the model's connection no
// request at all, nor does the follow on its own connection, and once the
// window moves the glow is over it again.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "../DesktopHarness.h"
#include "../MainLoopPump.h"
#include "apps/WindowList.h"
#include "overlay/Overlay.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11WindowModel.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

// Fontconfig keeps its font cache for the life of the process by design.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vellora {
namespace {

using Clock = std::chrono::steady_clock;

using desktop::pumpUntil;

class OverlayFollowOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop::onDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/desktop run)";
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    x11 = x11::X11Desktop::create();
    platform = std::make_unique<Platform>(x11->platform());
  }
  void TearDown() override {
    if (!display) return;
    if (target) XDestroyWindow(display, target);
    XCloseDisplay(display);
  }

  // A managed window of this process where a person would put one.
  void open(int x, int y, unsigned width, unsigned height) {
    Window root = DefaultRootWindow(display);
    target = XCreateSimpleWindow(display, root, x, y, width, height, 0, 0, 0x808080);
    XStoreName(display, target, "followed");
    long pid = getpid();
    XChangeProperty(display, target, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSizeHints size{};
    size.flags = USPosition | PPosition;
    size.x = x, size.y = y;
    XSetWMNormalHints(display, target, &size);
    XMapWindow(display, target);
    XSync(display, False);
  }

  std::optional<WindowInfo> windowOf(Window id) {
    for (const WindowInfo& w : onScreenWindows(platform->windows))
      if (w.id == id) return w;
    return std::nullopt;
  }

  Display* display = nullptr;
  Window target = 0;
  std::unique_ptr<x11::X11Desktop> x11;
  std::unique_ptr<Platform> platform;
};

TEST_F(OverlayFollowOnDesktop, AStillWindowCostsTheFollowNoRequestAndAMovedOneIsFollowed) {
  open(420, 260, 700, 450);
  ASSERT_TRUE(pumpUntil([&] { return windowOf(target).has_value(); }, 10)) << "the window never showed";
  WindowInfo shown = *windowOf(target);

  // No corner reading: it asks the server once, on the capture's side.
  auto overlay = Overlay::create(*platform, CornerRadius{});
  overlay->show(
      {"followed", "Followed", getpid()}, std::uint32_t(target), [] {}, [] { return false; });
  ASSERT_TRUE(pumpUntil(
      [&] {
        return overlay->glowPanel()->alpha() == 1 && overlay->glowPanel()->frame() == overlay->flipped(shown.bounds);
      },
      5))
      << "the glow never lay over the window";

  x11::X11WindowModel& model = x11::X11WindowModel::of(x11->context().displayName());
  // The panels' own fade and stacking reach the model as events: settled
  // once a few ticks in a row asked nothing.
  auto last = model.traffic();
  std::uint64_t quietFrom = last.readings;
  ASSERT_TRUE(pumpUntil(
      [&] {
        auto now = model.traffic();
        if (now.requests != last.requests) quietFrom = now.readings;
        last = now;
        return now.readings >= quietFrom + 5;
      },
      10))
      << "the follow never stopped asking the server";

  // Thirty ticks over the still window; also what the follow's other
  // readings (the screens, the settings) and the panels cost.
  Display* mainDisplay = x11->context().threadDisplay();
  Display* gdkDisplay = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  const auto before = model.traffic();
  const unsigned long mainBefore = XNextRequest(mainDisplay), gdkBefore = XNextRequest(gdkDisplay);
  const auto started = Clock::now();
  ASSERT_TRUE(pumpUntil([&] { return model.traffic().readings >= before.readings + 30; }, 10));
  const auto after = model.traffic();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(after.requests, before.requests);
  EXPECT_EQ(after.roundTrips, before.roundTrips);
  // The screens and the animations setting come from the model's kept
  // layout too: the follow asks nothing on its own thread's connection.
  EXPECT_EQ(XNextRequest(mainDisplay), mainBefore);
  const double ticks = double(after.readings - before.readings);
  std::cout << "over a still window: " << ticks << " ticks in " << seconds << " s; the model's round trips "
            << (after.roundTrips - before.roundTrips) / seconds << "/s, requests "
            << double(after.requests - before.requests) / ticks << " per tick; the main thread's connection "
            << double(XNextRequest(mainDisplay) - mainBefore) / ticks << " requests per tick, the panels' "
            << double(XNextRequest(gdkDisplay) - gdkBefore) / ticks << "\n";

  // Moved by the manager, as a person's drag would: the glow goes with it.
  XMoveWindow(display, target, 600, 320);
  XSync(display, False);
  std::optional<WindowInfo> moved;
  EXPECT_TRUE(pumpUntil(
      [&] {
        moved = windowOf(target);
        return moved && moved->bounds.x != shown.bounds.x &&
               overlay->glowPanel()->frame() == overlay->flipped(moved->bounds);
      },
      5))
      << "the glow did not follow the window";
  overlay->hide();
}

}  // namespace
}  // namespace vellora
