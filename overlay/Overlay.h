// What the person sees while the bot drives: the glow laid exactly over the
// driven window and the pill beside it, kept on the window as it moves,
// resizes, changes corner shape, goes behind others or leaves the screen,
// faded in and out, and taken down after long idleness. One per process,
// made by the executable and handed to the session as its OverlayControl.
// Main thread only; the pill rectangle is also guarded by a lock of its own.
// Nothing here fails; a window that is gone hides the panels until it
// returns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "apps/WindowList.h"
#include "overlay/GlowView.h"
#include "overlay/OverlayControl.h"
#include "overlay/PillView.h"
#include "platform/Platform.h"
#include "platform/Ui.h"

namespace vellora {

// Measures a window's corner radius in points (none when it cannot), off
// the main thread; `done` may be called on any thread.
using CornerRadius = std::function<void(std::uint32_t window, std::function<void(std::optional<double>)> done)>;

namespace overlay {
inline constexpr double followPeriod = 0.06;
inline constexpr double idleLimit = 30;
inline constexpr double motionPeriod = 10;
inline constexpr double smallestWindow = 48;
inline constexpr double shapeStability = 0.3;
inline constexpr double fade = 0.2;
inline constexpr double budgetInset = 40;
inline constexpr double pillMargin = 24;
inline constexpr double screenInset = 4;
inline constexpr double outsideGap = 8;
inline constexpr double insideLift = 18;
inline constexpr double clickThrough = 0.5;
}  // namespace overlay

class Overlay final : public OverlayControl, public std::enable_shared_from_this<Overlay> {
 public:
  struct Target {
    pid_t pid = 0;
    std::uint32_t window = 0;  // 0 until known
    bool isNamed = false;
    bool operator==(const Target&) const = default;
  };
  struct Shape {
    std::uint32_t window = 0;
    Size size;
    bool operator==(const Shape&) const = default;
  };

  // Borrows the platform for the overlay's whole life. Create on the main
  // thread; the panels appear on first need.
  static std::shared_ptr<Overlay> create(Platform& platform, CornerRadius cornerRadius);
  // Measures corners with the screen capture's single-window picture.
  static std::shared_ptr<Overlay> create(Platform& platform);
  ~Overlay() override;

  void show(const ResolvedApp& app, std::optional<std::uint32_t> window, std::function<void()> onStop,
            std::function<bool()> onIdle) override;
  void hide() override;

  // When the point (top-left coordinates) lies on the pill, lets the mouse
  // through the pill for half a second and answers true; the caller then
  // pauses before it clicks. The input checks reach it from the request
  // thread through the main loop's synchronous hop.
  bool letClickThrough(Point point) override;
  bool mayCover(Point point) override;

  // Between top-left display coordinates and bottom-left screen coordinates,
  // either way, for a main display `mainHeight` high.
  static Rect flipped(const Rect& rect, double mainHeight);
  Rect flipped(const Rect& rect);
  // Where the pill of `size` goes for window `window` on screen area
  // `screen`, all in top-left coordinates.
  static Rect pillFrame(Size size, const Rect& window, const Rect& screen);

  // For tests and diagnostics.
  std::optional<Rect> currentPillFrame();
  bool isShown() const { return isShown_; }
  std::optional<Target> target() const { return target_; }
  bool isFollowing() const { return timer_.has_value(); }
  Panel* glowPanel() { return glowPanel_.get(); }
  Panel* pillPanel() { return pillPanel_.get(); }
  GlowView& glow() { return glow_; }
  PillView* pill() { return pill_.get(); }

 private:
  Overlay(Platform& platform, CornerRadius cornerRadius);

  void makePanels();
  void follow();
  void setShown(bool shown);
  void matchCorners(const WindowInfo& window);
  void place(const Rect& window);
  double mainHeight();

  Platform& platform_;
  CornerRadius cornerRadius_;
  // Views before panels: a panel goes before the view it shows.
  GlowView glow_;
  std::unique_ptr<PillView> pill_;
  std::unique_ptr<Panel> glowPanel_;
  std::unique_ptr<Panel> pillPanel_;
  std::optional<Target> target_;
  std::optional<Shape> shape_;
  double shapeSince_;
  bool isShapeRead_ = false;
  bool isShown_ = false;
  double lastAction_;
  std::optional<TimerId> timer_;
  std::function<void()> onStop_;
  std::function<bool()> onIdle_;

  std::mutex lock_;  // guards pillFrame_ only
  std::optional<Rect> pillFrame_;
};

}  // namespace vellora
