// Screen capture: what can be captured (displays, applications, windows) and
// single pictures of a display filtered by application, or of one window.
// Both queries are asynchronous: the completion runs once on a backend
// thread, never on the caller's, and must not block for long. Display
// queries, pointPixelScale and preflightAccess are synchronous and safe from
// any thread. Failures arrive as CaptureFailure with the service's own text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Geometry.h"

namespace vellora {

struct ShareableDisplay {
  std::uint32_t displayID = 0;
  bool operator==(const ShareableDisplay&) const = default;
};

struct ShareableApplication {
  pid_t pid = 0;
  std::string bundleIdentifier;
  bool operator==(const ShareableApplication&) const = default;
};

struct ShareableWindow {
  std::uint32_t windowID = 0;
  std::optional<pid_t> owningPid;
  bool onScreen = true;
  std::int64_t layer = 0;
  Rect frame;
  bool operator==(const ShareableWindow&) const = default;
};

// Windows front to back; displays and applications in the service's order.
struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableApplication> applications;
  std::vector<ShareableWindow> windows;
};

// What a picture may show: a display with some applications left out, a
// display with only some applications drawn, or one window on its own.
struct ContentFilter {
  enum class Kind { excludingApplications, includingApplications, singleWindow };
  Kind kind = Kind::excludingApplications;
  std::uint32_t displayID = 0;
  std::vector<pid_t> applications;
  std::uint32_t windowID = 0;
  bool operator==(const ContentFilter&) const = default;
};

struct Picture;

// Told which rows of a picture being captured hold their final pixels, while
// the capture still runs, so that work on them (the encoding) can start. A
// service may tell nothing. `begin` comes first, on the service's thread,
// once the picture's memory exists (again for each new attempt at it, which
// voids the rows told before); `rowsFinal` then comes from any of the
// service's threads, at once for rows of one attempt, before the completion
// hands over that same picture.
class PictureRows {
 public:
  virtual ~PictureRows() = default;
  virtual void begin(const Picture& picture) = 0;
  virtual void rowsFinal(const Picture& picture, int first, int count) = 0;
};

struct CaptureConfiguration {
  int width = 1;
  int height = 1;
  bool showsCursor = false;
  // In points relative to the captured display's top-left corner.
  std::optional<Rect> sourceRect;
  bool ignoreShadowsSingleWindow = false;
  bool clearBackground = false;
  // Not part of what is captured.
  std::shared_ptr<PictureRows> rows;
  bool operator==(const CaptureConfiguration&) const = default;
};

// Bytes that a resize leaves unset, like new[] would: whoever makes a
// picture writes every byte of it anyway, and setting a display's
// megabytes to zero first cost a screenshot a tenth of its CPU time.
// assign(n, 0) still clears.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// 32-bit pixels, byte order B, G, R, A (premultiplied alpha), rows top-down,
// `stride` bytes apart. Pictures of a display are opaque; a single window on
// a clear background keeps its own coverage in A.
struct Picture {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>> pixels;

  const std::uint8_t* pixel(int x, int y) const { return pixels.data() + static_cast<std::size_t>(y) * stride + 4 * x; }
};

// The service's own error text when a query fails.
struct CaptureFailure {
  std::string message;
};

template <typename T>
using CaptureResult = std::variant<T, CaptureFailure>;

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // On-screen windows only, desktop windows excluded.
  virtual void shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) = 0;
  virtual void captureImage(const ContentFilter& filter, const CaptureConfiguration& config,
                            std::function<void(CaptureResult<Picture>)> done) = 0;
  // Pixels per point of a single-window filter's picture.
  virtual double pointPixelScale(const ContentFilter& filter) = 0;

  virtual Rect displayBounds(std::uint32_t displayID) = 0;
  virtual std::uint32_t mainDisplayID() = 0;
  // Whether capture is allowed; never prompts.
  virtual bool preflightAccess() = 0;
};

}  // namespace vellora
