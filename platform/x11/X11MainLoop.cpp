#include "platform/x11/X11MainLoop.h"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace vellora::x11 {

// The state GLib sources reach; they hold it strongly so a source firing
// after the loop went finds it dead rather than freed.
struct X11MainLoop::Core {
  std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> alive{true};
  std::atomic<bool> quitRequested{false};

  std::mutex lock;  // guards the fields below
  std::deque<Task> posted;
  bool drainScheduled = false;
  std::map<TimerId, GSource*> timers;  // each holds a source reference
  TimerId lastTimer = 0;
};

namespace {

using CoreRef = std::shared_ptr<X11MainLoop::Core>;

// Runs the tasks that were queued when it started, then yields to the rest
// of the loop (redraws, timers, X events) before taking the next batch.
gboolean drainPosted(gpointer data) {
  auto& core = **static_cast<CoreRef*>(data);
  std::size_t batch;
  {
    std::scoped_lock hold(core.lock);
    batch = core.posted.size();
  }
  for (std::size_t i = 0; i < batch && core.alive; ++i) {
    Task task;
    {
      std::scoped_lock hold(core.lock);
      if (core.posted.empty()) break;
      task = std::move(core.posted.front());
      core.posted.pop_front();
    }
    task();
  }
  std::scoped_lock hold(core.lock);
  if (core.posted.empty() || !core.alive) {
    core.drainScheduled = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void deleteCoreRef(gpointer data) { delete static_cast<CoreRef*>(data); }

struct TimerData {
  CoreRef core;
  TimerId id;
  Task task;
  bool repeats;
};

gboolean fireTimer(gpointer data) {
  auto& timer = *static_cast<TimerData*>(data);
  auto& core = *timer.core;
  if (!core.alive) return G_SOURCE_REMOVE;
  if (!timer.repeats) {
    GSource* source = nullptr;
    {
      std::scoped_lock hold(core.lock);
      auto it = core.timers.find(timer.id);
      if (it != core.timers.end()) {
        source = it->second;
        core.timers.erase(it);
      }
    }
    if (source) g_source_unref(source);  // GLib keeps its own while dispatching
  }
  timer.task();
  return timer.repeats ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void deleteTimerData(gpointer data) { delete static_cast<TimerData*>(data); }

guint milliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<guint>(std::min(std::ceil(seconds * 1000), 4294967295.0));
}

}  // namespace

// One worker thread with a timer heap, started on first use.
struct X11MainLoop::Background {
  using Due = std::chrono::steady_clock::time_point;
  struct Item {
    Due due;
    std::uint64_t sequence;
    mutable Task task;
    // Earliest first; equal times in the order they were queued.
    bool operator<(const Item& o) const { return due != o.due ? due > o.due : sequence > o.sequence; }
  };

  std::once_flag started;
  std::thread worker;
  std::mutex lock;  // guards the fields below
  std::condition_variable changed;
  std::priority_queue<Item> heap;
  std::uint64_t sequence = 0;
  bool stopping = false;

  void work() {
    std::unique_lock hold(lock);
    while (!stopping) {
      if (heap.empty()) {
        changed.wait(hold);
        continue;
      }
      // A copy: the heap may grow (and move its items) while we wait.
      Due due = heap.top().due;
      if (due > std::chrono::steady_clock::now()) {
        changed.wait_until(hold, due);
        continue;
      }
      Task task = std::move(heap.top().task);
      heap.pop();
      hold.unlock();
      task();
      task = nullptr;  // whatever it captured goes before the lock is retaken
      hold.lock();
    }
  }

  ~Background() {
    {
      std::scoped_lock hold(lock);
      stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
  }
};

X11MainLoop::X11MainLoop() : core_(std::make_shared<Core>()), background_(std::make_unique<Background>()) {}

X11MainLoop::~X11MainLoop() {
  core_->alive = false;
  std::map<TimerId, GSource*> timers;
  std::deque<Task> dropped;
  {
    std::scoped_lock hold(core_->lock);
    timers.swap(core_->timers);
    dropped.swap(core_->posted);
  }
  for (auto& [id, source] : timers) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  background_.reset();
}

void X11MainLoop::postAsync(Task task) {
  bool schedule;
  {
    std::scoped_lock hold(core_->lock);
    core_->posted.push_back(std::move(task));
    schedule = !core_->drainScheduled;
    core_->drainScheduled = true;
  }
  if (!schedule) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drainPosted, new CoreRef(core_), deleteCoreRef);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void X11MainLoop::postSync(Task task) {
  if (isMainThread()) {
    task();
    return;
  }
  struct Waiter {
    std::mutex lock;
    std::condition_variable done;
    bool released = false;
  };
  auto waiter = std::make_shared<Waiter>();
  {
    // Fires when the last copy of the posted task is gone: after it ran, or
    // when a dying loop dropped it.
    std::shared_ptr<void> release(nullptr, [waiter](void*) {
      {
        std::scoped_lock hold(waiter->lock);
        waiter->released = true;
      }
      waiter->done.notify_all();
    });
    postAsync([task = std::move(task), release = std::move(release)] { task(); });
  }
  std::unique_lock hold(waiter->lock);
  waiter->done.wait(hold, [&] { return waiter->released; });
}

TimerId X11MainLoop::schedule(double seconds, Task task, bool repeats) {
  GSource* source = g_timeout_source_new(milliseconds(seconds));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  TimerId id;
  {
    std::scoped_lock hold(core_->lock);
    id = ++core_->lastTimer;
  }
  g_source_set_callback(source, fireTimer, new TimerData{core_, id, std::move(task), repeats}, deleteTimerData);
  {
    std::scoped_lock hold(core_->lock);
    core_->timers.emplace(id, source);  // takes the reference g_timeout_source_new gave
  }
  g_source_attach(source, nullptr);
  return id;
}

TimerId X11MainLoop::after(double seconds, Task task) { return schedule(seconds, std::move(task), false); }

TimerId X11MainLoop::every(double seconds, Task task) { return schedule(seconds, std::move(task), true); }

void X11MainLoop::cancel(TimerId timer) {
  GSource* source = nullptr;
  {
    std::scoped_lock hold(core_->lock);
    auto it = core_->timers.find(timer);
    if (it == core_->timers.end()) return;
    source = it->second;
    core_->timers.erase(it);
  }
  g_source_destroy(source);
  g_source_unref(source);
}

void X11MainLoop::background(double delaySeconds, Task task) {
  auto& queue = *background_;
  std::call_once(queue.started, [&queue] { queue.worker = std::thread([&queue] { queue.work(); }); });
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, delaySeconds)));
  {
    std::scoped_lock hold(queue.lock);
    queue.heap.push({std::chrono::steady_clock::now() + delay, queue.sequence++, std::move(task)});
  }
  queue.changed.notify_one();
}

bool X11MainLoop::isMainThread() const { return std::this_thread::get_id() == core_->mainThread; }

void X11MainLoop::run() {
  GMainContext* context = g_main_context_default();
  while (!core_->quitRequested.exchange(false)) g_main_context_iteration(context, TRUE);
}

void X11MainLoop::quit() {
  core_->quitRequested = true;
  g_main_context_wakeup(g_main_context_default());
}

double X11MainLoop::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void X11MainLoop::sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace vellora::x11
