#include "tests/harness/Deadline.h"

#include <thread>

namespace vellora::harness {

int millisecondsUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

bool eventually(const std::function<bool()>& condition, Deadline deadline) {
  // Short enough that a test waits little past the fact, long enough that
  // the asking (often an X or D-Bus round trip) does not load the desktop.
  constexpr auto interval = std::chrono::milliseconds(20);
  while (!condition()) {
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace vellora::harness
