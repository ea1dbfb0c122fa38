// What the capture tests on a real X server share: painted windows of
// other processes (the test program started again as a painter) and of
// this process itself, and a fixture with the X11 backend beside a
// simulated rest of the desktop and the server's own pixels to compare
// with.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/Apps.h"
#include "apps/WindowList.h"
#include "capture/Base64.h"
#include "capture/Capture.h"
#include "capture/Jpeg.h"
#include "capture/Wait.h"
#include "platform/sim/SimDesktop.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/x11/X11Screens.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"
#include "tests/harness/Deadline.h"
#include "wire/HelperError.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

extern char** environ;

namespace vellora::x11::capturetest {

struct Painted {
  int x, y, width, height;
  std::uint32_t rgb;
  bool overrideRedirect = false;
  // Above 0: a window with an alpha channel, no decorations, and corners
  // rounded with this radius in pixels, clear outside it.
  int radius = 0;
};

// Premultiplied ARGB of a rounded rectangle, edge pixels by 8 x 8 coverage.
inline std::vector<std::uint32_t> roundedPixels(const Painted& p) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(p.width) * p.height);
  const double r = p.radius;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      int inside = 0;
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
          double px = x + (i + 0.5) / 8, py = y + (j + 0.5) / 8;
          double cx = std::clamp(px, r, p.width - r), cy = std::clamp(py, r, p.height - r);
          inside += (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
        }
      std::uint32_t a = static_cast<std::uint32_t>(std::lround(inside * 255.0 / 64));
      auto channel = [&](int shift) { return ((p.rgb >> shift & 0xFF) * a + 127) / 255 << shift; };
      out[static_cast<std::size_t>(y) * p.width + x] = a << 24 | channel(16) | channel(8) | channel(0);
    }
  return out;
}

// Maps plain windows of one colour each, with _NET_WM_PID and a position the
// manager honours, on a connection of the caller's own.
class Painter {
 public:
  explicit Painter(const std::vector<Painted>& windows, std::string wmClass = "CapturePainter")
      : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", False);
    long pid = getpid();
    for (const auto& p : windows) {
      XSetWindowAttributes a{};
      a.background_pixel = p.rgb;
      a.override_redirect = p.overrideRedirect;
      Window w;
      XVisualInfo argb{};
      if (p.radius > 0 && XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &argb)) {
        a.colormap = XCreateColormap(display_, root, argb.visual, AllocNone);
        a.background_pixel = 0;
        a.border_pixel = 0;
        a.event_mask = ExposureMask;
        w = XCreateWindow(display_, root, p.x, p.y, p.width, p.height, 0, 32, InputOutput, argb.visual,
                          CWBackPixel | CWBorderPixel | CWColormap | CWEventMask | CWOverrideRedirect, &a);
        long motif[5] = {2, 0, 0, 0, 0};  // decorations: none
        Atom hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
        XChangeProperty(display_, w, hints, hints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(motif), 5);
        rounded_.push_back({w, p, roundedPixels(p)});
      } else {
        w = XCreateWindow(display_, root, p.x, p.y, p.width, p.height, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect, &a);
      }
      XSizeHints hints{};
      hints.flags = USPosition | USSize;
      hints.x = p.x, hints.y = p.y, hints.width = p.width, hints.height = p.height;
      XSetWMNormalHints(display_, w, &hints);
      XChangeProperty(display_, w, pidAtom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid),
                      1);
      XStoreName(display_, w, "capture test");
      std::string instance = "capture-painter";
      XClassHint hint{instance.data(), wmClass.data()};
      XSetClassHint(display_, w, &hint);
      XMapRaised(display_, w);
      ids_.push_back(w);
    }
    XSync(display_, False);
  }
  ~Painter() {
    if (display_) XCloseDisplay(display_);
  }
  const std::vector<Window>& ids() const { return ids_; }

  // Draws the round-cornered windows again whenever the server asks, until
  // standard input ends.
  void serveUntilInputEnds() {
    pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(display_), POLLIN, 0}};
    for (;;) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == Expose && event.xexpose.count == 0) draw(event.xexpose.window);
      }
      if (poll(fds, 2, -1) < 0) return;
      if (fds[0].revents) {
        char byte;
        if (read(0, &byte, 1) <= 0) return;
      }
    }
  }

 private:
  struct Rounded {
    Window window;
    Painted painted;
    std::vector<std::uint32_t> pixels;
  };
  void draw(Window w) {
    for (auto& r : rounded_) {
      if (r.window != w) continue;
      XImage* image = XCreateImage(display_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(r.pixels.data()),
                                   r.painted.width, r.painted.height, 32, r.painted.width * 4);
      GC gc = XCreateGC(display_, w, 0, nullptr);
      XPutImage(display_, w, gc, image, 0, 0, 0, 0, r.painted.width, r.painted.height);
      XFreeGC(display_, gc);
      image->data = nullptr;
      XDestroyImage(image);
      XFlush(display_);
    }
  }

  Display* display_;
  std::vector<Window> ids_;
  std::vector<Rounded> rounded_;
};

// This program started again with --paint: another process with windows.
class PainterProcess {
 public:
  explicit PainterProcess(const std::vector<Painted>& windows, std::string wmClass = "CapturePainter") {
    std::ostringstream spec;
    for (const auto& p : windows)
      spec << p.x << ' ' << p.y << ' ' << p.width << ' ' << p.height << ' ' << p.rgb << ' ' << p.radius << ' ';
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string self = "/proc/self/exe", flag = "--paint", text = spec.str();
    char* args[] = {self.data(), flag.data(), text.data(), wmClass.data(), nullptr};
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    stdin_ = in[1];
  }
  ~PainterProcess() {
    close(stdin_);  // the painter ends when its input does
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

inline int paintUntilInputEnds(const char* spec, const char* wmClass) {
  std::istringstream in(spec);
  std::vector<Painted> windows;
  Painted p{};
  while (in >> p.x >> p.y >> p.width >> p.height >> p.rgb >> p.radius) windows.push_back(p);
  Painter painter(windows, wmClass);
  if (painter.ids().empty()) return 1;
  painter.serveUntilInputEnds();
  return 0;
}

class CaptureOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // Keep the pointer (drawn into pictures, not into the server's own) out
    // of the areas compared.
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, 1900, 1060);
    setWallpaper(wallpaper);
  }

  // A flat wallpaper the way wallpaper setters announce one, so that the
  // compositor and the helper both draw it.
  void setWallpaper(std::uint32_t rgb) {
    Window root = DefaultRootWindow(display_);
    int s = DefaultScreen(display_);
    Pixmap pixmap =
        XCreatePixmap(display_, root, DisplayWidth(display_, s), DisplayHeight(display_, s), DefaultDepth(display_, s));
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XFillRectangle(display_, pixmap, gc, 0, 0, DisplayWidth(display_, s), DisplayHeight(display_, s));
    XFreeGC(display_, gc);
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
      XChangeProperty(display_, root, XInternAtom(display_, name, False), XA_PIXMAP, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pixmap), 1);
    XSetWindowBackgroundPixmap(display_, root, pixmap);
    XClearWindow(display_, root);
    XSync(display_, False);
    harness::eventually([&] { return near(serverPixels(), 5, 5, rgb, 0); }, harness::within(std::chrono::seconds(5)));
  }
  static constexpr std::uint32_t wallpaper = 0x506070;
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  // The listed windows of a process once it has `count` of them on screen.
  std::vector<WindowInfo> windowsOf(pid_t pid, std::size_t count) {
    std::vector<WindowInfo> mine;
    harness::eventually([&] {
      mine.clear();
      for (const auto& w : onScreenWindows(windows_))
        if (w.pid == pid) mine.push_back(w);
      return mine.size() >= count;
    });
    return mine;
  }

  // The root's pixels, read by this program's own connection.
  Picture serverPixels() {
    int s = DefaultScreen(display_);
    int w = DisplayWidth(display_, s), h = DisplayHeight(display_, s);
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), 0, 0, w, h, AllPlanes, ZPixmap);
    Picture p;
    if (!image) return p;
    p.width = w, p.height = h, p.stride = w * 4;
    p.pixels.resize(static_cast<std::size_t>(p.stride) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&p.pixels[y * p.stride], image->data + y * image->bytes_per_line, p.stride);
    for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 0xFF;
    XDestroyImage(image);
    return p;
  }

  // Whether the server's own pixel shows the colour, once the compositor
  // has caught up.
  bool showsOnScreen(int x, int y, std::uint32_t rgb) {
    return harness::eventually([&] { return near(serverPixels(), x, y, rgb, 2); });
  }

  static Picture decoded(const Json& result) {
    auto bytes = base64::decode(result.at("image").get<std::string>());
    EXPECT_TRUE(bytes);
    auto picture = bytes ? jpeg::decode(*bytes) : std::nullopt;
    EXPECT_TRUE(picture);
    return picture.value_or(Picture{});
  }

  static bool near(const Picture& p, int x, int y, std::uint32_t rgb, int tolerance = 12) {
    const std::uint8_t* px = p.pixel(x, y);
    return std::abs(px[0] - int(rgb & 0xFF)) <= tolerance && std::abs(px[1] - int(rgb >> 8 & 0xFF)) <= tolerance &&
           std::abs(px[2] - int(rgb >> 16 & 0xFF)) <= tolerance;
  }

  // Mean absolute difference per channel over the whole picture.
  static double meanDifference(const Picture& a, const Picture& b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        for (int c = 0; c < 3; ++c) sum += std::abs(a.pixel(x, y)[c] - b.pixel(x, y)[c]);
    return sum / (3.0 * a.width * a.height);
  }

  Display* display_ = nullptr;
  X11Context context_;
  X11WindowServer windows_{context_};
  X11Workspace workspace_{context_};
  X11ScreenCapture service_{context_};
  sim::SimDesktop rest_;
  Platform platform_{rest_.loop, rest_.loop,    rest_.accessibility, windows_,       workspace_,
                     service_,   rest_.screens, rest_.events,        rest_.eventTap, rest_.ui};
  Capture capture_{platform_};
};

inline Picture pixels(int width, int height, const std::vector<std::uint32_t>& argb) {
  Picture p;
  p.width = width, p.height = height, p.stride = width * 4;
  for (std::uint32_t v : argb)
    for (int shift : {0, 8, 16, 24}) p.pixels.push_back(static_cast<std::uint8_t>(v >> shift));
  return p;
}

inline std::vector<std::uint32_t> values(const Picture& p) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < p.pixels.size(); i += 4)
    out.push_back(p.pixels[i] | p.pixels[i + 1] << 8 | p.pixels[i + 2] << 16 | std::uint32_t(p.pixels[i + 3]) << 24);
  return out;
}

}  // namespace vellora::x11::capturetest
