// Models the main loop, the background queue and the clock on virtual time:
// nothing runs until the test advances the clock or drains the queue, so a
// 300-second timeout runs in microseconds and always in the same order.
// Thread-safe; tasks run on whichever thread calls runUntilIdle/advance/sleep.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/MainLoop.h"

namespace vellora::sim {

class SimLoop final : public MainLoop, public Clock {
 public:
  SimLoop();

  void postAsync(Task task) override;
  // Runs the task at once on the calling thread.
  void postSync(Task task) override;
  TimerId after(double seconds, Task task) override;
  TimerId every(double seconds, Task task) override;
  void cancel(TimerId timer) override;
  void background(double delaySeconds, Task task) override;
  bool isMainThread() const override;
  // Drains due work until quit() is asked for.
  void run() override;
  void quit() override;

  double now() override;
  // Advances virtual time, running what falls due on the way.
  void sleep(double seconds) override;

  // Runs everything due at the current virtual time, including work queued
  // by that work.
  void runUntilIdle();
  void advance(double seconds);
  bool quitRequested() const { return quit_; }
  // Number of scheduled tasks not yet run (timers included).
  std::size_t pending();

 private:
  struct Entry {
    Task task;
    double interval = 0;  // > 0 for repeating timers
    TimerId id = 0;
  };
  using Key = std::pair<double, std::uint64_t>;  // due time, sequence
  TimerId schedule(double due, Task task, double interval);
  bool runOneDue(double limit);

  std::mutex lock_;
  std::map<Key, Entry> queue_;
  std::map<TimerId, Key> byId_;
  std::uint64_t sequence_ = 0;
  double now_ = 0;
  std::atomic<bool> quit_{false};
  std::thread::id mainThread_;
};

}  // namespace vellora::sim
