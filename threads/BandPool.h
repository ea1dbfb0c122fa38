// Threads for work that splits into independent bands (the rows of a
// picture being reduced or encoded), started on first use and kept for the
// process: starting threads for each picture costs as much as the work
// itself. One pool for the whole process, so that the capture's reduction
// and the JPEG encoder do not each keep a thread per core. Safe from any
// thread; jobs must not run the pool again (a job that waits for the pool
// could wait for itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vellora {

class BandPool {
 public:
  // More threads than this win nothing for a picture of a display.
  static constexpr int most = 12;

  static BandPool& shared();

  // The pool's threads and the calling one.
  int count() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs every job, the first on the calling thread after `meanwhile`, and
  // returns when all of them are done; the calling thread takes those no
  // pool thread has taken. A caller waits for its own jobs only.
  void run(std::vector<std::function<void()>>& jobs, const std::function<void()>& meanwhile = {});

  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

 private:
  BandPool();
  struct Batch;
  struct Queued {
    std::function<void()>* job;
    Batch* batch;
  };
  void work();

  std::mutex lock_;  // guards the queue, every batch's count of unfinished jobs, the stop flag
  std::condition_variable ready_, done_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The count of cores this process may run on: more threads than that only
// take turns.
int usableCores();

}  // namespace vellora
