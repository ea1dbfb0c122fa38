#include "threads/BandPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace vellora {

// Shared by the caller and every pool thread given an entry of it, so that
// a thread that comes to it late, even after the caller returned, finds it
// in place. `body` borrows the caller's frame: only a thread that has
// taken a band, which the caller waits for, calls it.
struct BandPool::Batch {
  const std::function<void(int)>* body = nullptr;
  std::vector<int> needs;
  int bands = 0;
  std::atomic<int> next{0};  // the first band nobody has taken

  std::mutex lock;  // guards opened and done
  std::condition_variable changed;
  int opened = 0;  // input units in
  int done = 0;    // bands finished

  // Takes and runs bands until none is left to take; waits for input
  // only while the band next in line lacks it.
  void take() {
    for (;;) {
      int band = next.load(std::memory_order_acquire);
      if (band >= bands) return;
      if (!needs.empty()) {
        int need = needs[static_cast<std::size_t>(band)];
        std::unique_lock hold(lock);
        if (opened < need) {
          changed.wait(hold, [&] { return opened >= need || next.load(std::memory_order_acquire) != band; });
          continue;
        }
      }
      if (!next.compare_exchange_strong(band, band + 1, std::memory_order_acq_rel)) continue;
      (*body)(band);
      bool last = false;
      {
        std::scoped_lock hold(lock);
        last = ++done == bands;
      }
      if (last) changed.notify_all();
    }
  }

  void open(int units) {
    {
      std::scoped_lock hold(lock);
      opened = std::max(opened, units);
    }
    changed.notify_all();
  }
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

void BandPool::run(const Work& work, const std::function<void(const Open&)>& arriving) {
  auto batch = std::make_shared<Batch>();
  batch->body = &work.band;
  batch->bands = std::max(0, work.bands);
  if (!work.needs.empty()) {
    batch->needs = work.needs;
    batch->needs.resize(static_cast<std::size_t>(batch->bands), work.needs.back());
  }
  const int helpers =
      std::min({std::max(0, work.helpers), static_cast<int>(workers_.size()), std::max(0, batch->bands - 1)});
  if (helpers > 0) {
    {
      std::scoped_lock hold(lock_);
      for (int i = 0; i < helpers; ++i) queue_.push_back(batch);
    }
    if (helpers == 1)
      ready_.notify_one();
    else
      ready_.notify_all();
  }
  if (arriving) arriving([&batch](int units) { batch->open(units); });
  if (!batch->needs.empty()) batch->open(batch->needs.back());
  batch->take();
  {
    std::unique_lock hold(batch->lock);
    batch->changed.wait(hold, [&] { return batch->done == batch->bands; });
  }
  // Entries no thread has taken yet would only wake one for nothing.
  std::scoped_lock hold(lock_);
  queue_.erase(std::remove(queue_.begin(), queue_.end(), batch), queue_.end());
}

void BandPool::work() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock hold(lock_);
      ready_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    batch->take();
  }
}

}  // namespace vellora
