#include "platform/sim/SimLoop.h"

namespace vellora::sim {

SimLoop::SimLoop() : mainThread_(std::this_thread::get_id()) {}

TimerId SimLoop::schedule(double due, Task task, double interval) {
  std::scoped_lock hold(lock_);
  Key key{due, ++sequence_};
  TimerId id = sequence_;
  queue_.emplace(key, Entry{std::move(task), interval, id});
  byId_.emplace(id, key);
  return id;
}

void SimLoop::postAsync(Task task) { schedule(now(), std::move(task), 0); }
void SimLoop::postSync(Task task) { task(); }
TimerId SimLoop::after(double seconds, Task task) { return schedule(now() + seconds, std::move(task), 0); }
TimerId SimLoop::every(double seconds, Task task) {
  return schedule(now() + seconds, std::move(task), seconds > 0 ? seconds : 1e-9);
}
void SimLoop::background(double delaySeconds, Task task) { schedule(now() + delaySeconds, std::move(task), 0); }

void SimLoop::cancel(TimerId timer) {
  std::scoped_lock hold(lock_);
  auto it = byId_.find(timer);
  if (it == byId_.end()) return;
  queue_.erase(it->second);
  byId_.erase(it);
}

bool SimLoop::isMainThread() const { return std::this_thread::get_id() == mainThread_; }

void SimLoop::run() {
  while (!quit_) {
    runUntilIdle();
    if (quit_) break;
    Key next;
    {
      std::scoped_lock hold(lock_);
      if (queue_.empty()) break;
      next = queue_.begin()->first;
    }
    advance(next.first - now());
  }
}

void SimLoop::quit() { quit_ = true; }

double SimLoop::now() {
  std::scoped_lock hold(lock_);
  return now_;
}

bool SimLoop::runOneDue(double limit) {
  Entry entry;
  {
    std::scoped_lock hold(lock_);
    if (queue_.empty() || queue_.begin()->first.first > limit) return false;
    auto node = queue_.extract(queue_.begin());
    if (node.key().first > now_) now_ = node.key().first;
    entry = std::move(node.mapped());
    byId_.erase(entry.id);
    if (entry.interval > 0) {
      // Re-arm before running so the task may cancel itself.
      Key key{now_ + entry.interval, ++sequence_};
      queue_.emplace(key, Entry{entry.task, entry.interval, entry.id});
      byId_.emplace(entry.id, key);
    }
  }
  entry.task();
  return true;
}

void SimLoop::runUntilIdle() {
  while (runOneDue(now())) {
  }
}

void SimLoop::advance(double seconds) {
  double target = now() + (seconds > 0 ? seconds : 0);
  while (runOneDue(target)) {
  }
  std::scoped_lock hold(lock_);
  if (target > now_) now_ = target;
}

void SimLoop::sleep(double seconds) { advance(seconds); }

std::size_t SimLoop::pending() {
  std::scoped_lock hold(lock_);
  return queue_.size();
}

}  // namespace vellora::sim
