// The real main loop: GLib's default context on this (the main) thread, posts
// from many threads in one order, synchronous hops, timers and the
// background worker. Every wait is on a condition, with a guard timer that
// ends the loop if the condition never comes.
#include "platform/x11/X11MainLoop.h"
#include "tests/harness/Deadline.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vellora::x11 {
namespace {

using Steady = std::chrono::steady_clock;

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class X11MainLoopTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` is true (checked after every task the test
  // posts), or fails after the guard time.
  void runUntil(const std::function<bool()>& done, double guardSeconds = 10) {
    bool timedOut = false;
    TimerId guard = loop.after(guardSeconds, [&] {
      timedOut = true;
      loop.quit();
    });
    TimerId poll = loop.every(0.001, [&] {
      if (done()) loop.quit();
    });
    loop.run();
    loop.cancel(guard);
    loop.cancel(poll);
    ASSERT_FALSE(timedOut) << "condition not reached within " << guardSeconds << " s";
  }

  X11MainLoop loop;
};

TEST_F(X11MainLoopTest, PostsFromManyThreadsRunOnTheMainThreadInCallOrder) {
  // A relay: each thread posts only after the previous thread's post
  // returned, so the call order is known across threads.
  constexpr int relayLength = 40;
  std::mutex lock;
  std::condition_variable turn;
  int next = 0;
  std::vector<int> ran;
  std::atomic<bool> offMain{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < relayLength; i += 4) {
        std::unique_lock hold(lock);
        turn.wait(hold, [&] { return next == i; });
        loop.postAsync([&, i] {
          if (!loop.isMainThread()) offMain = true;
          ran.push_back(i);
        });
        ++next;
        turn.notify_all();
      }
    });
  }
  // Unordered posters at the same time: each one's own order must hold.
  constexpr int perPoster = 500;
  std::vector<std::vector<int>> seen(3);
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perPoster; ++i) loop.postAsync([&, p, i] { seen[p].push_back(i); });
    });
  }
  runUntil([&] {
    if (ran.size() != relayLength) return false;
    for (auto& s : seen)
      if (s.size() != perPoster) return false;
    return true;
  });
  for (auto& t : threads) t.join();

  EXPECT_FALSE(offMain);
  std::vector<int> expected(relayLength);
  for (int i = 0; i < relayLength; ++i) expected[i] = i;
  EXPECT_EQ(ran, expected);
  std::vector<int> inOrder(perPoster);
  for (int i = 0; i < perPoster; ++i) inOrder[i] = i;
  for (auto& s : seen) EXPECT_EQ(s, inOrder);
}

TEST_F(X11MainLoopTest, TasksPostedByATaskRunAfterThoseAlreadyQueued) {
  std::vector<int> ran;
  loop.postAsync([&] {
    ran.push_back(1);
    loop.postAsync([&] { ran.push_back(3); });
  });
  loop.postAsync([&] { ran.push_back(2); });
  runUntil([&] { return ran.size() == 3; });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(X11MainLoopTest, PostSyncFromAnotherThreadWaitsForTheTaskBehindEarlierPosts) {
  std::vector<int> ran;
  std::atomic<bool> returned{false};
  std::atomic<bool> ranOnMain{false};
  std::thread caller([&] {
    loop.postAsync([&] { ran.push_back(1); });
    loop.postSync([&] {
      ranOnMain = loop.isMainThread();
      ran.push_back(2);
    });
    // The task's effects are visible once postSync returns.
    if (ran.size() == 2) returned = true;
  });
  runUntil([&] { return returned.load(); });
  caller.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(X11MainLoopTest, PostSyncOnTheMainThreadRunsAtOnce) {
  std::vector<int> ran;
  loop.postAsync([&] {
    loop.postAsync([&] { ran.push_back(2); });
    loop.postSync([&] { ran.push_back(1); });
  });
  runUntil([&] { return ran.size() == 2; });
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(X11MainLoopLifetime, PostSyncReturnsWhenTheLoopGoesWithTheTaskUnrun) {
  auto doomed = std::make_unique<X11MainLoop>();
  std::atomic<bool> ran{false};
  std::atomic<bool> returned{false};
  X11MainLoop* loop = doomed.get();
  std::thread caller([&] {
    loop->postSync([&] { ran = true; });
    returned = true;
  });
  // The queued task shows as pending work on the main context.
  auto deadline = Steady::now() + std::chrono::seconds(10);
  while (!g_main_context_pending(nullptr) && Steady::now() < deadline) std::this_thread::yield();
  doomed.reset();
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(ran);
  // Let the orphaned source find its loop gone.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

TEST_F(X11MainLoopTest, OneShotTimerFiresOnceNoEarlierThanItsDelay) {
  const auto start = Steady::now();
  std::vector<double> fired;
  loop.after(0.05, [&] { fired.push_back(std::chrono::duration<double>(Steady::now() - start).count()); });
  // A second, later timer marks the point by which a repeat would have come.
  bool later = false;
  loop.after(0.2, [&] { later = true; });
  runUntil([&] { return later; });
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_GE(fired[0], 0.05);
}

TEST_F(X11MainLoopTest, RepeatingTimerRunsUntilCancelledFromItsOwnTask) {
  int count = 0;
  TimerId id = 0;
  id = loop.every(0.005, [&] {
    if (++count == 3) loop.cancel(id);
  });
  bool later = false;
  loop.after(0.1, [&] { later = true; });
  runUntil([&] { return later; });
  EXPECT_EQ(count, 3);
}

TEST_F(X11MainLoopTest, CancelledTimersNeverFireWhateverThreadCancels) {
  bool firedHere = false;
  std::atomic<bool> firedThere{false};
  TimerId here = loop.after(0.02, [&] { firedHere = true; });
  TimerId there = loop.after(0.02, [&] { firedThere = true; });
  loop.cancel(here);
  std::thread([&] { loop.cancel(there); }).join();
  loop.cancel(987654);  // unknown ids are ignored
  bool later = false;
  loop.after(0.1, [&] { later = true; });
  runUntil([&] { return later; });
  EXPECT_FALSE(firedHere);
  EXPECT_FALSE(firedThere);
}

TEST_F(X11MainLoopTest, BackgroundTasksRunOffTheMainThreadInDueOrderAfterTheirDelay) {
  std::mutex lock;
  std::vector<int> ran;
  std::vector<double> when;
  std::atomic<bool> onMain{false};
  const auto start = Steady::now();
  auto task = [&](int n) {
    return [&, n] {
      if (loop.isMainThread()) onMain = true;
      std::scoped_lock hold(lock);
      ran.push_back(n);
      when.push_back(std::chrono::duration<double>(Steady::now() - start).count());
    };
  };
  loop.background(0.15, task(3));
  loop.background(0.05, task(1));
  loop.background(0.10, task(2));
  loop.background(0.10, task(22));  // same time: queued order
  runUntil([&] {
    std::scoped_lock hold(lock);
    return ran.size() == 4;
  });
  EXPECT_FALSE(onMain);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 22, 3}));
  static const double delays[] = {0.05, 0.10, 0.10, 0.15};
  for (int i = 0; i < 4; ++i) EXPECT_GE(when[i], delays[i]) << "task " << i;
}

TEST_F(X11MainLoopTest, BackgroundKeepsRunningWhileTheMainThreadIsBusy) {
  std::atomic<bool> ran{false};
  loop.background(0, [&] { ran = true; });
  // Nothing iterates the main loop here.
  auto deadline = Steady::now() + std::chrono::seconds(10);
  while (!ran && Steady::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(ran);
}

TEST_F(X11MainLoopTest, QuitFromAnotherThreadEndsRunAndAnEarlyQuitIsKept) {
  std::thread([&] { loop.quit(); }).join();
  loop.run();  // returns at once: the quit came first

  bool timedOut = false;
  TimerId guard = loop.after(10, [&] {
    timedOut = true;
    loop.quit();
  });
  std::thread quitter;
  loop.postAsync([&] { quitter = std::thread([&] { loop.quit(); }); });
  loop.run();
  quitter.join();
  loop.cancel(guard);
  EXPECT_FALSE(timedOut);
}

TEST(X11Clock, NowIsMonotonicAndSleepWaitsAtLeastAsLong) {
  X11MainLoop loop;
  double before = loop.now();
  loop.sleep(0.02);
  double after = loop.now();
  EXPECT_GE(after - before, 0.02);
}

TEST(X11MainLoopThreads, ConstructionStartsNoThreadAndTheWorkerStartsOnFirstUse) {
  std::size_t before = threadCount();
  X11MainLoop loop;
  loop.postAsync([] {});
  loop.after(1, [] {});
  EXPECT_EQ(threadCount(), before);
  // Shared with the task: the worker may run it after this body returns.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  loop.background(0, [ran] { *ran = true; });
  EXPECT_EQ(threadCount(), before + 1);
  EXPECT_TRUE(harness::eventually([&] { return ran->load(); }));
}

}  // namespace
}  // namespace vellora::x11
