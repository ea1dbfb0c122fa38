// What the window model's desktop tests share: a fixture that opens
// windows of this test's own where a person would put them, speaks to the
// manager as a pager does, and compares the model with a full scan of the
// X server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/AtSpiXClients.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11WindowFacts.h"
#include "platform/x11/X11WindowModel.h"
#include "platform/x11/X11WindowServer.h"
#include "tests/desktop/DesktopHarness.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vellora::x11 {

using namespace std::chrono_literals;
using desktop::Clock;

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 15s) {
  auto deadline = Clock::now() + within;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline std::string describe(const X11WindowScan& scan) {
  std::ostringstream out;
  out << "connected " << scan.connected << " active 0x" << std::hex << scan.activeWindow << std::dec << "\n";
  for (const auto& w : scan.windows) {
    out << "0x" << std::hex << w.id << std::dec << " pid " << w.pid << " layer " << w.layer << " at " << w.bounds.x
        << "," << w.bounds.y << " " << w.bounds.width << "x" << w.bounds.height << " title '"
        << w.title.value_or("<none>") << "' alpha " << (w.alpha ? std::to_string(*w.alpha) : "-") << " viewable "
        << w.viewable << " or " << w.overrideRedirect << " normal " << w.normalType << " class " << w.instanceName
        << "/" << w.className << " gtk " << w.gtkApplicationId << "\n";
  }
  return out.str();
}

// The layers a picture of the whole screen is made of: which client each
// top-level window shows, and whose it is.
inline std::string describeLayers(const WindowPicture& picture) {
  std::ostringstream out;
  for (const auto& l : picture.layersIn(picture.screen))
    out << "0x" << std::hex << l.window << " shows 0x" << l.client << std::dec << " of " << l.pid << " at " << l.outer.x
        << "," << l.outer.y << " " << l.outer.width << "x" << l.outer.height << " depth " << int(l.depth) << "\n";
  return out.str();
}

class WindowModelOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop::onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    root = DefaultRootWindow(display);
  }
  void TearDown() override {
    if (!display) return;
    for (Window w : own) XDestroyWindow(display, w);
    XSync(display, False);
    XCloseDisplay(display);
  }

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  void setTitle(Window w, const std::string& title) {
    XStoreName(display, w, title.c_str());
    XChangeProperty(display, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  }

  // A managed window of this process where a person would put one; `id`,
  // when given, is the id it gets (one of this connection's).
  Window open(int x, int y, unsigned width, unsigned height, const std::string& title, bool overrideRedirect = false,
              Window id = 0) {
    Window w = id;
    if (id) {
      const std::uint32_t values[] = {std::uint32_t(WhitePixel(display, DefaultScreen(display))),
                                      std::uint32_t(overrideRedirect)};
      xcb_create_window(XGetXCBConnection(display), XCB_COPY_FROM_PARENT, std::uint32_t(id), std::uint32_t(root),
                        std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height), 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    } else {
      XSetWindowAttributes a{};
      a.override_redirect = overrideRedirect;
      a.background_pixel = WhitePixel(display, DefaultScreen(display));
      w = XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel, &a);
    }
    setTitle(w, title);
    long pid = getpid();
    XChangeProperty(display, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>("churn"), const_cast<char*>("Churn")};
    XSetClassHint(display, w, &hint);
    XSizeHints size{};
    size.flags = USPosition | PPosition;
    size.x = x, size.y = y;
    XSetWMNormalHints(display, w, &size);
    XMapWindow(display, w);
    XSync(display, False);
    own.push_back(w);
    return w;
  }

  // `count` managed windows of this process, spread where people leave
  // windows, until the model lists them all; with `readEvery`, the model is
  // read after every so many are opened, while the manager still frames them.
  ::testing::AssertionResult openMany(std::vector<Window>& into, int count, int readEvery = 0) {
    for (int i = 0; i < count; ++i) {
      into.push_back(open(200 + (i * 37) % 1200, 150 + (i * 53) % 700, 240, 160, "many " + std::to_string(i)));
      if (readEvery > 0 && i % readEvery == 0) windows.scan(true);
    }
    if (eventually(
            [&] {
              std::size_t shown = 0;
              for (const auto& w : windows.scan(true).windows) shown += w.pid == getpid();
              return shown >= into.size();
            },
            60s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the model never listed every window";
  }

  // _NET_WM_STATE as a pager asks for it: 0 remove, 1 add, 2 toggle.
  void state(Window w, long action, const char* name) { message(w, "_NET_WM_STATE", {action, long(atom(name)), 0, 2}); }
  void message(Window w, const char* type, std::vector<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    for (std::size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // The model and a full scan say the same, both ways of listing, at a
  // moment when a second full scan says it too (the manager may still be
  // settling the last change).
  ::testing::AssertionResult agrees(std::chrono::milliseconds within = 20s) {
    std::string model, full;
    bool same = eventually(
        [&] {
          for (bool viewableOnly : {false, true}) {
            std::string before = describe(X11WindowServer::fullScan(context.threadDisplay(), viewableOnly));
            model = describe(windows.scan(viewableOnly));
            full = describe(X11WindowServer::fullScan(context.threadDisplay(), viewableOnly));
            if (before != full || model != full) return false;
          }
          Display* d = context.threadDisplay();
          X11WindowModel::of(context.displayName()).read(d, [&](const WindowPicture& p) { model = describeLayers(p); });
          full = describeLayers(fullPicture(d));
          return model == full;
        },
        within);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the model:\n" << model << "a full scan:\n" << full;
  }

  std::optional<X11Window> listed(Window w, bool viewableOnly = true) {
    for (const auto& x : windows.scan(viewableOnly).windows)
      if (x.id == w) return x;
    return std::nullopt;
  }

  Display* display = nullptr;
  Window root = 0;
  std::vector<Window> own;
  X11Context context;
  X11WindowServer windows{context};
};

}  // namespace vellora::x11
