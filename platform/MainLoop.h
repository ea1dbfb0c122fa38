// The main thread's event loop, its timers and the background queue. Every
// timer and deferred task in the helper goes through this interface so the
// simulated backend can run them on a virtual clock. postAsync, postSync,
// after, every, cancel and background may be called from any thread; run()
// only from the main thread. Tasks must not throw.
#pragma once

#include <cstdint>
#include <functional>

namespace vellora {

using Task = std::function<void()>;
using TimerId = std::uint64_t;

class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Queues work for the main thread; tasks run in the order they were posted.
  virtual void postAsync(Task task) = 0;
  // Runs work on the main thread and returns when it has run. Called on the
  // main thread itself it runs the task at once.
  virtual void postSync(Task task) = 0;
  // One-shot and repeating timers on the main thread.
  virtual TimerId after(double seconds, Task task) = 0;
  virtual TimerId every(double seconds, Task task) = 0;
  virtual void cancel(TimerId timer) = 0;
  // Runs work on the background queue (one worker, default priority) after a
  // delay; it never runs on the main thread.
  virtual void background(double delaySeconds, Task task) = 0;

  virtual bool isMainThread() const = 0;
  // Runs the loop until quit() is asked for; quit() may come from any thread.
  virtual void run() = 0;
  virtual void quit() = 0;
};

// Wall time as the helper sees it. now() is monotonic seconds; sleep() blocks
// the calling thread (the simulated clock advances instead).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
};

}  // namespace vellora
