// The one pool of band threads the capture's reduction and the JPEG encoder
// share: every band runs once, none starts before its input is in, pool
// threads take bands while the caller still brings the input in, and one
// caller never waits for another's bands (a busy encoder must not hold up a
// reduction, nor the reverse).
#include "threads/BandPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vellora {
namespace {

using namespace std::chrono_literals;

TEST(BandPoolTest, RunsEveryBandOnceAndNoneBeforeItsInputIsIn) {
  BandPool& pool = BandPool::shared();
  const int threads = pool.count();
  struct Case {
    int bands;
    bool withInput;
  } cases[] = {{0, false}, {1, false}, {2, false},      {threads, false},   {threads * 3, false},
               {1, true},  {2, true},  {threads, true}, {threads * 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bands << " bands" << (c.withInput ? ", input arriving" : ""));
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.bands));
    std::vector<int> seenOpen(static_cast<std::size_t>(c.bands), -1);
    std::atomic<int> opened{0};
    BandPool::Work work;
    work.bands = c.bands;
    // Band i needs units [0, i + 1).
    if (c.withInput)
      for (int i = 0; i < c.bands; ++i) work.needs.push_back(i + 1);
    work.band = [&](int i) {
      seenOpen[static_cast<std::size_t>(i)] = opened.load();
      runs[static_cast<std::size_t>(i)].fetch_add(1);
    };
    bool arrivingRan = false;
    pool.run(work, [&](const BandPool::Open& open) {
      arrivingRan = true;
      if (!c.withInput) return;
      // One unit at a time, each counted before the bands hear of it.
      for (int unit = 1; unit < c.bands; ++unit) {
        opened = unit;
        open(unit);
      }
      opened = c.bands;
    });
    EXPECT_TRUE(arrivingRan);
    for (int i = 0; i < c.bands; ++i) {
      EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "band " << i;
      if (c.withInput) {
        EXPECT_GE(seenOpen[static_cast<std::size_t>(i)], i + 1) << "band " << i << " started early";
      }
    }
  }
}

TEST(BandPoolTest, PoolThreadsTakeOpenedBandsWhileTheCallerBringsTheRestIn) {
  BandPool& pool = BandPool::shared();
  if (pool.count() < 2) GTEST_SKIP() << "no pool thread on one core";
  std::mutex lock;
  std::condition_variable changed;
  bool firstDone = false;
  BandPool::Work work;
  work.bands = 2;
  work.needs = {1, 2};
  work.band = [&](int i) {
    if (i != 0) return;
    std::scoped_lock hold(lock);
    firstDone = true;
    changed.notify_all();
  };
  bool doneMeanwhile = false;
  pool.run(work, [&](const BandPool::Open& open) {
    open(1);
    std::unique_lock hold(lock);
    doneMeanwhile = changed.wait_for(hold, 30s, [&] { return firstDone; });
  });
  EXPECT_TRUE(doneMeanwhile) << "the first band waited for the caller";
}

TEST(BandPoolTest, ACallerReturnsWhileAnotherCallersBandStillRuns) {
  BandPool& pool = BandPool::shared();
  std::mutex lock;
  std::condition_variable changed;
  bool started = false, released = false, finished = false;
  // One band of the first caller goes to a pool thread and holds it (or,
  // with no pool thread, holds the first caller itself).
  BandPool::Work slow;
  slow.bands = 2;
  slow.band = [&](int) {
    std::unique_lock hold(lock);
    if (started) return;
    started = true;
    changed.notify_all();
    changed.wait_for(hold, 30s, [&] { return released; });
    finished = true;
  };
  std::thread first([&] { pool.run(slow); });
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return started; }));
  }
  std::atomic<int> ran{0};
  BandPool::Work quick;
  quick.bands = std::max(2, pool.count());
  quick.band = [&](int) { ran.fetch_add(1); };
  pool.run(quick);
  EXPECT_EQ(ran.load(), quick.bands);
  {
    std::scoped_lock hold(lock);
    EXPECT_FALSE(finished) << "the second caller waited for the first caller's band";
    released = true;
  }
  changed.notify_all();
  first.join();
}

}  // namespace
}  // namespace vellora
