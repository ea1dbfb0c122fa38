// Screen capture from the X server: the backend's own connection of the
// calling thread, never GTK's. Queries complete on a thread of their own;
// display queries and preflightAccess are synchronous and safe from any
// thread. Failures carry the reason as text.
#pragma once

#include "platform/ScreenCapture.h"

namespace vellora::x11 {

class X11Context;

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(X11Context& context);

  void shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) override;
  void captureImage(const ContentFilter& filter, const CaptureConfiguration& config,
                    std::function<void(CaptureResult<Picture>)> done) override;
  double pointPixelScale(const ContentFilter& filter) override;
  Rect displayBounds(std::uint32_t displayID) override;
  std::uint32_t mainDisplayID() override;
  // The X server can be reached, offers XComposite, and lets us read a pixel
  // of the root window. Asked afresh on every call.
  bool preflightAccess() override;

 private:
  X11Context& context_;
};

}  // namespace vellora::x11
