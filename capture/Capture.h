// Screenshots of the whole display or of one application's windows, scaled
// to at most 1568 pixels on the longer side and sent as base64 JPEG of at
// most 1,000,000 bytes; each records its turn's picture-to-screen transform,
// which screenPoint applies. Owned by the Session; display, appWindows,
// screenPoint run on the request thread and block it while the capture
// service works; forget runs where a turn ends. `lock` guards only the
// transforms. Failures are HelperError, or CaptureError with the service's
// own text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/ResolvedApp.h"
#include "capture/Wait.h"
#include "platform/Geometry.h"
#include "platform/Platform.h"
#include "platform/ScreenCapture.h"
#include "wire/Protocol.h"

namespace vellora {

class Capture {
 public:
  // Compression factors tried in order, and the byte budget of one picture.
  static constexpr double qualityLadder[] = {0.7, 0.5, 0.35, 0.2};
  static constexpr std::size_t sizeLimit = 1'000'000;
  // The longer side of a picture, in pixels, at most.
  static constexpr double longestSide = 1568;

  // Encodes a picture at one compression factor; nullopt when it cannot.
  using JpegEncoder = std::function<std::optional<std::vector<std::uint8_t>>(const Picture&, double factor)>;

  explicit Capture(Platform& platform);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // {"image", "width", "height"} of the display the person works on.
  Json display(const std::string& turn);
  // The same for the on-screen windows of `app`, cropped to the area they
  // cover on one display.
  Json appWindows(const std::string& turn, const ResolvedApp& app);
  // Global display point of picture pixel (x, y) of the turn's latest
  // screenshot; no rounding, no range check.
  Point screenPoint(const std::string& turn, double x, double y);
  void forget(const std::string& turn);

  // JPEG bytes within sizeLimit at the first factor of the ladder that fits;
  // "screenshot is over 1 MB" when none does.
  static std::vector<std::uint8_t> encode(const Picture& picture);
  static std::vector<std::uint8_t> encode(const Picture& picture, const JpegEncoder& encoder);

  // How round a window's top-left corner is, in whole points from 0 to 40,
  // from a picture of the window on a clear background; nullopt when the
  // corner sample is empty.
  static std::optional<double> cornerRadius(const Picture& picture, double pixelsPerPoint);
  // The same for an on-screen window, measured from a fresh single-window
  // capture. Never blocks and never fails: `done` runs once on a capture
  // thread, with nullopt for every problem. Touches no Capture state.
  static void cornerRadius(ScreenCapture& service, std::uint32_t windowID,
                           std::function<void(std::optional<double>)> done);

 private:
  struct Transform {
    Point origin;
    double pixelsPerPoint = 1;
  };

  // The service's content (on-screen windows, desktop windows excluded),
  // asked for now and waited for by obtainContent.
  Pending<ShareableContent> shareableContent();
  // The content, or "permission-needed" when it cannot be had because
  // capture is not allowed.
  ShareableContent obtainContent(Pending<ShareableContent>& pending);
  Json shoot(const std::string& turn, const ContentFilter& filter, const Rect& frame,
             const std::optional<Rect>& sourceRect);

  Platform& platform_;
  std::mutex lock_;
  std::map<std::string, Transform> transforms_;
};

}  // namespace vellora
