// What the session asks of the permission guide. Implemented by the guide;
// called on the main thread only (the session queues every call).
#pragma once

#include <functional>
#include <string>

namespace vellora {

class GuideControl {
 public:
  virtual ~GuideControl() = default;
  // onEnd receives "granted", "declined" or "timed-out", exactly once.
  virtual void start(bool openSettings, std::function<void(const std::string& outcome)> onEnd) = 0;
  // Ends a running guide as declined; nothing happens when none runs.
  virtual void cancel() = 0;
};

}  // namespace vellora
