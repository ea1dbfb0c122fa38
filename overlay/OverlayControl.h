// What the session asks of the overlay around the driven window.
// Implemented by the overlay; called on the main thread only (the session
// queues every call).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "apps/ResolvedApp.h"
#include "platform/Geometry.h"

namespace vellora {

class OverlayControl {
 public:
  virtual ~OverlayControl() = default;
  // onStop: the person pressed Stop. onIdle: asked after a quiet while;
  // true lets the overlay hide.
  virtual void show(const ResolvedApp& app, std::optional<std::uint32_t> window, std::function<void()> onStop,
                    std::function<bool()> onIdle) = 0;
  virtual void hide() = 0;
  // The input checks are about to probe and click at a point (global
  // points): when it lies on the pill, the pill lets the mouse through for
  // half a second and this answers true. Reached from the request thread
  // through a synchronous hop; it must not sleep: the request thread pauses
  // 0.05 s itself when the answer is true.
  virtual bool letClickThrough(Point) { return false; }
  // Whether the pill may cover a point, read under the overlay's own lock
  // on the calling thread: a click elsewhere then needs no hop to the main
  // thread. Safe from any thread.
  virtual bool mayCover(Point) { return false; }
};

}  // namespace vellora
