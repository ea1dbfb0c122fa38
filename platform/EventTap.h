// A listen-only tap on key-down events of the whole session. The callback
// runs on the main thread. create() fails (returns false) while the system
// does not permit the tap; the caller retries.
#pragma once

#include <cstdint>
#include <functional>

namespace vellora {

namespace tapevent {
inline constexpr std::uint32_t keyDown = 10;
inline constexpr std::uint32_t disabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t disabledByUserInput = 0xFFFFFFFF;
}  // namespace tapevent

struct TapEvent {
  std::uint32_t type = tapevent::keyDown;
  std::int64_t keyCode = 0;
  std::int64_t userData = 0;
};

class EventTap {
 public:
  virtual ~EventTap() = default;
  // Main thread only.
  virtual bool create(std::function<void(const TapEvent&)> callback) = 0;
  virtual void enable() = 0;
};

}  // namespace vellora
