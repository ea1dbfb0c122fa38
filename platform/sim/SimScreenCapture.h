// Models the capture service: tests lay out displays, applications and
// windows (front to back, each a solid colour with optional round corners),
// and every picture is drawn from that scene the way the filter and the
// configuration ask. Records each query. Completions run on the service's own
// worker thread, never the caller's. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ScreenCapture.h"

namespace vellora::sim {

struct SimDisplay {
  std::uint32_t id = 0;
  Rect bounds;
};

struct SimCaptureWindow {
  std::uint32_t id = 0;
  std::optional<pid_t> owner;
  Rect frame;
  std::int64_t layer = 0;
  bool onScreen = true;
  // 0xAARRGGBB, unpremultiplied; drawn opaque over what lies below when A is
  // 0xFF.
  std::uint32_t colour = 0xFF808080;
  // In points; the corners outside the radius are clear in a single-window
  // picture.
  double cornerRadius = 0;
};

class SimScreenCapture final : public ScreenCapture {
 public:
  SimScreenCapture();
  ~SimScreenCapture() override;
  SimScreenCapture(const SimScreenCapture&) = delete;
  SimScreenCapture& operator=(const SimScreenCapture&) = delete;

  // Whether capture is allowed; when not, both queries fail.
  std::atomic<bool> allowed{true};

  // The scene. Displays and applications in the service's order, windows
  // front to back.
  void setDisplays(std::vector<SimDisplay> displays);
  void setMainDisplay(std::uint32_t id);
  void setApplications(std::vector<ShareableApplication> applications);
  void setWindows(std::vector<SimCaptureWindow> windows);
  // What shows where no window is drawn.
  void setBackground(std::uint32_t colour);
  void setPointPixelScale(double scale);
  // A failure text makes the next queries fail with it; nullopt heals.
  void failContent(std::optional<std::string> message);
  void failCapture(std::optional<std::string> message);

  // What the helper asked for, in order.
  int contentQueries();
  std::vector<ContentFilter> filters();
  std::vector<CaptureConfiguration> configurations();

  // The unpremultiplied 0xAARRGGBB value of one picture pixel.
  static std::uint32_t colourAt(const Picture& picture, int x, int y);

  void shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) override;
  void captureImage(const ContentFilter& filter, const CaptureConfiguration& config,
                    std::function<void(CaptureResult<Picture>)> done) override;
  double pointPixelScale(const ContentFilter& filter) override;
  Rect displayBounds(std::uint32_t displayID) override;
  std::uint32_t mainDisplayID() override;
  bool preflightAccess() override { return allowed; }

  static constexpr const char* deniedMessage = "The user declined screen capture for this application";

 private:
  struct Scene {
    // One display like the simulated main screen until a test lays out its
    // own.
    std::vector<SimDisplay> displays{{1, {0, 0, 1512, 982}}};
    std::uint32_t mainDisplay = 1;
    std::vector<ShareableApplication> applications;
    std::vector<SimCaptureWindow> windows;
    std::uint32_t background = 0xFF1E3C5A;
    double pointPixelScale = 1.0;
    std::optional<std::string> contentFailure;
    std::optional<std::string> captureFailure;
  };
  static CaptureResult<Picture> draw(const Scene& scene, const ContentFilter& filter,
                                     const CaptureConfiguration& config);
  void post(std::function<void()> task);
  void work();

  std::mutex lock_;  // guards the scene and the records
  Scene scene_;
  int contentQueries_ = 0;
  std::vector<ContentFilter> filters_;
  std::vector<CaptureConfiguration> configurations_;

  std::mutex queueLock_;  // guards the task queue and the stop flag
  std::condition_variable queueReady_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vellora::sim
