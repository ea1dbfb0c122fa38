#include "platform/x11/X11ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <thread>
#include <utility>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

namespace {

const char* const notAvailable = "screen capture is not available on this desktop yet";

}  // namespace

X11ScreenCapture::X11ScreenCapture(X11Context& context) : context_(context) {}

// Completions must never run on the caller's thread.
void X11ScreenCapture::shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) {
  std::thread([done = std::move(done)] { done(CaptureFailure{notAvailable}); }).detach();
}

void X11ScreenCapture::captureImage(const ContentFilter&, const CaptureConfiguration&,
                                    std::function<void(CaptureResult<Picture>)> done) {
  std::thread([done = std::move(done)] { done(CaptureFailure{notAvailable}); }).detach();
}

double X11ScreenCapture::pointPixelScale(const ContentFilter&) { return 1.0; }

Rect X11ScreenCapture::displayBounds(std::uint32_t) { return {}; }

std::uint32_t X11ScreenCapture::mainDisplayID() { return 0; }

bool X11ScreenCapture::preflightAccess() {
  Display* display = context_.threadDisplay();
  if (!display) return false;
  int eventBase = 0, errorBase = 0;
  if (!XCompositeQueryExtension(display, &eventBase, &errorBase)) return false;
  int major = 0, minor = 2;
  if (!XCompositeQueryVersion(display, &major, &minor)) return false;
  XErrorTrap trap(display);
  XImage* pixel = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  bool readable = pixel != nullptr && trap.sync() == 0;
  if (pixel) XDestroyImage(pixel);
  return readable;
}

}  // namespace vellora::x11
