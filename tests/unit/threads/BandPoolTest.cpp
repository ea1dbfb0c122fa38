// The one pool of band threads the capture's reduction and the JPEG encoder
// share: every job runs once, the caller's own work runs first, and one
// caller never waits for another's jobs (a busy encoder must not hold up a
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

TEST(BandPoolTest, RunsEveryJobOnceAfterTheCallersMeanwhile) {
  BandPool& pool = BandPool::shared();
  for (std::size_t count : {std::size_t{1}, std::size_t{2}, static_cast<std::size_t>(pool.count()),
                            static_cast<std::size_t>(pool.count()) * 3}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    std::atomic<bool> meanwhileDone{false};
    bool firstAfterMeanwhile = false;
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = 0; i < count; ++i)
      jobs.emplace_back([&, i] {
        if (i == 0) firstAfterMeanwhile = meanwhileDone.load();
        runs[i].fetch_add(1);
      });
    pool.run(jobs, [&] { meanwhileDone = true; });
    EXPECT_TRUE(firstAfterMeanwhile);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(BandPoolTest, ACallerReturnsWhileAnotherCallersJobStillRuns) {
  BandPool& pool = BandPool::shared();
  std::mutex lock;
  std::condition_variable changed;
  bool started = false, released = false, finished = false;
  // The second job of the first caller goes to a pool thread and holds it.
  std::vector<std::function<void()>> slow{[] {},
                                          [&] {
                                            std::unique_lock hold(lock);
                                            started = true;
                                            changed.notify_all();
                                            changed.wait_for(hold, 30s, [&] { return released; });
                                            finished = true;
                                          }};
  std::thread first([&] { pool.run(slow); });
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return started; }));
  }
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> quick(std::max(2, pool.count()), [&] { ran.fetch_add(1); });
  pool.run(quick);
  EXPECT_EQ(ran.load(), static_cast<int>(quick.size()));
  {
    std::scoped_lock hold(lock);
    EXPECT_FALSE(finished) << "the second caller waited for the first caller's job";
    released = true;
  }
  changed.notify_all();
  first.join();
}

}  // namespace
}  // namespace vellora
