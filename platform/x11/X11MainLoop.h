// The helper's main loop on Linux: GLib's default main context, iterated on
// the main thread (GTK and GDK share it), plus the background queue (one
// worker thread with a timer heap, started on first use) and the real clock.
// Construct on the main thread; everything but run() may be called from any
// thread. Posted tasks and timers still queued when the loop goes are dropped.
#pragma once

#include <memory>

#include "platform/MainLoop.h"

namespace vellora::x11 {

class X11MainLoop final : public MainLoop, public Clock {
 public:
  // Records the calling thread as the main thread; starts no thread.
  X11MainLoop();
  ~X11MainLoop() override;
  X11MainLoop(const X11MainLoop&) = delete;
  X11MainLoop& operator=(const X11MainLoop&) = delete;

  // Tasks from every thread run in one queue, so the order of posting holds
  // across threads too.
  void postAsync(Task task) override;
  // Waits behind the tasks posted before it. From another thread it blocks
  // until the loop runs it; a task the loop drops (it was destroyed) also
  // releases the waiter.
  void postSync(Task task) override;
  TimerId after(double seconds, Task task) override;
  TimerId every(double seconds, Task task) override;
  void cancel(TimerId timer) override;
  void background(double delaySeconds, Task task) override;
  bool isMainThread() const override;
  // Iterates the default main context until quit(); a quit() that came
  // before run() makes it return at once.
  void run() override;
  void quit() override;

  // Monotonic seconds.
  double now() override;
  void sleep(double seconds) override;

  // Shared with the GLib sources the loop attaches; opaque outside the loop.
  struct Core;

 private:
  struct Background;
  TimerId schedule(double seconds, Task task, bool repeats);

  std::shared_ptr<Core> core_;
  std::unique_ptr<Background> background_;
};

}  // namespace vellora::x11
