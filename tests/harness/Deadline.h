// Time in the tests is a deadline for a fact, never a pause: every wait
// here returns as soon as its condition holds and gives up at the deadline.
#pragma once

#include <chrono>
#include <functional>

namespace vellora::harness {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline within(std::chrono::duration<double> limit) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}
inline Deadline soon() { return within(std::chrono::seconds(10)); }

// What is left of the deadline, rounded up, for poll(2); 0 once it passed.
int millisecondsUntil(Deadline deadline);

// Asks `condition` until it holds (true) or the deadline passes (false, after
// one last ask). For facts that send no event a test can wait on: a window
// mapped in another process, a tree read over AT-SPI, a pixel on the screen.
bool eventually(const std::function<bool()>& condition, Deadline deadline = soon());

}  // namespace vellora::harness
