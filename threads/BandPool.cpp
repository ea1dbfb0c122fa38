#include "threads/BandPool.h"

#include <sched.h>

#include <algorithm>

namespace vellora {

struct BandPool::Batch {
  std::size_t pending = 0;
};

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

BandPool& BandPool::shared() {
  // Never destroyed: a capture or an encoding may still be running on
  // another thread while the process exits, and its bands must find the
  // pool in place.
  static auto* pool = new BandPool;
  return *pool;
}

BandPool::BandPool() {
  int helpers = std::clamp(usableCores(), 1, most) - 1;
  for (int i = 0; i < helpers; ++i) workers_.emplace_back([this] { work(); });
}

BandPool::~BandPool() {
  {
    std::scoped_lock hold(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : workers_) t.join();
}

void BandPool::run(std::vector<std::function<void()>>& jobs, const std::function<void()>& meanwhile) {
  if (jobs.empty()) {
    if (meanwhile) meanwhile();
    return;
  }
  // Each caller waits for its own jobs only, not for another caller's.
  Batch batch;
  {
    std::scoped_lock hold(lock_);
    for (std::size_t i = 1; i < jobs.size(); ++i) queue_.push_back({&jobs[i], &batch});
    batch.pending = jobs.size() - 1;
  }
  ready_.notify_all();
  if (meanwhile) meanwhile();
  jobs[0]();
  // Then the caller takes its own jobs that no thread has taken yet: the
  // threads may all be busy with another caller's, or there may be none.
  std::unique_lock hold(lock_);
  for (;;) {
    auto mine = std::find_if(queue_.begin(), queue_.end(), [&batch](const Queued& q) { return q.batch == &batch; });
    if (mine == queue_.end()) break;
    std::function<void()>* job = mine->job;
    queue_.erase(mine);
    hold.unlock();
    (*job)();
    hold.lock();
    --batch.pending;
  }
  done_.wait(hold, [&batch] { return batch.pending == 0; });
}

void BandPool::work() {
  for (;;) {
    Queued next{};
    {
      std::unique_lock hold(lock_);
      ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      next = queue_.front();
      queue_.pop_front();
    }
    (*next.job)();
    bool last = false;
    {
      std::scoped_lock hold(lock_);
      last = --next.batch->pending == 0;
    }
    if (last) done_.notify_all();
  }
}

}  // namespace vellora
