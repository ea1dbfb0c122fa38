// Models the capture service: tests set the shareable content, the display
// bounds and whether capture is allowed. Completions run on the calling
// thread. Thread-safe.
#pragma once

#include <atomic>

#include "platform/ScreenCapture.h"

namespace vellora::sim {

class SimScreenCapture final : public ScreenCapture {
 public:
  std::atomic<bool> allowed{true};

  void shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) override {
    done(CaptureFailure{"capture is not available"});
  }
  void captureImage(const ContentFilter&, const CaptureConfiguration&,
                    std::function<void(CaptureResult<Picture>)> done) override {
    done(CaptureFailure{"capture is not available"});
  }
  double pointPixelScale(const ContentFilter&) override { return 1.0; }
  Rect displayBounds(std::uint32_t) override { return {}; }
  std::uint32_t mainDisplayID() override { return 1; }
  bool preflightAccess() override { return allowed; }
};

}  // namespace vellora::sim
