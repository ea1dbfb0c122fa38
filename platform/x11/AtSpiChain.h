// D-Bus calls to accessibility objects whose replies may send further calls
// at once: a call is given what to do with its reply, run as soon as that
// reply arrives, and that may add calls to the same chain. An application
// answers one message after another, so a walk that waits for a whole
// batch before sending what depends on it leaves the application idle for a
// round trip per step; a chain keeps it busy. Like Pipeline it waits at
// most the timeout per call, stops sending once a call has timed out, and
// uses its own GLib main context; one chain belongs to the thread that made
// it, and its continuations run on that thread inside wait().
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/x11/AtSpiCalls.h"

namespace vellora::x11 {

class CallChain {
 public:
  using Then = std::function<void(Reply&)>;

  CallChain(GDBusConnection* bus, int timeoutMs);
  ~CallChain();
  CallChain(const CallChain&) = delete;
  CallChain& operator=(const CallChain&) = delete;

  // Sends the call now; `then` (when given) runs with its reply inside
  // wait(). A call added after one has timed out is answered as timed out
  // without being sent.
  void add(Call call, Then then);
  // Runs until every call, including those added by continuations, has
  // been answered and its continuation has run.
  void wait();
  bool stalled() const { return stalled_; }

 private:
  struct Slot {
    CallChain* owner;
    Then then;
  };
  static void finished(void* source, void* result, void* slot);
  void settle(std::unique_ptr<Slot> slot, Reply reply);

  GDBusConnection* bus_;
  int timeoutMs_;
  GMainContext* context_;
  GCancellable* cancel_;
  // Replies whose continuation has not run yet: it runs from wait(), never
  // inside GDBus's callback, so it may add calls freely.
  std::vector<std::pair<std::unique_ptr<Slot>, Reply>> arrived_;
  std::size_t pending_ = 0;
  bool stalled_ = false;
  static constexpr std::size_t maxInFlight = 1024;
};

}  // namespace vellora::x11
