// Threads for work that splits into independent bands (the rows of a
// picture being reduced or encoded), started on first use and kept for the
// process: starting threads for each picture costs as much as the work
// itself. One pool for the whole process, so that the capture's reduction
// and the JPEG encoder do not each keep a thread per core. Safe from any
// thread; a band must not run the pool again (a band that waits for the
// pool could wait for itself).
//
// A band is taken only by a thread that can start it at once, and a caller
// waits only for bands that some thread has started: on a machine whose
// cores are all busy, a pool thread may be woken long before it gets a
// core, and it then holds nothing the others could have done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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

  // Tells the bands waiting for their input that its units [0, n) are in.
  using Open = std::function<void(int n)>;

  // Work cut into `bands` pieces numbered from 0, each done once by
  // `band(i)`, taken in order.
  struct Work {
    int bands = 0;
    std::function<void(int band)> band;
    // Input units each band needs before it may start, one per band, never
    // fewer than the band before; empty: every band may start at once.
    std::vector<int> needs;
    // Pool threads that may help, at most.
    int helpers = most;
  };

  // Runs every band of `work` and returns when all are done. Pool threads
  // take bands as they come free; the calling thread runs `arriving` first
  // (which opens the input as it comes in, while pool threads already take
  // the bands it opened), then takes bands too. When `work.needs` is
  // given, the input counts as complete once `arriving` returns. A caller
  // waits for its own bands only.
  void run(const Work& work, const std::function<void(const Open&)>& arriving = {});

  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

 private:
  BandPool();
  struct Batch;
  void work();

  std::mutex lock_;  // guards the queue and the stop flag
  std::condition_variable ready_;
  // One entry per pool thread a batch may use; a thread that takes an entry
  // of a finished batch finds nothing left and drops it.
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// The count of cores this process may run on: more threads than that only
// take turns.
int usableCores();

}  // namespace vellora
