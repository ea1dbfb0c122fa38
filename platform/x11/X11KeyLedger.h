// The key presses this process posted through XTest, remembered for a short
// while so the key watcher can tell them from the person's: X delivers a
// synthetic press with its keycode and time but nothing of who sent it, and
// every XTest client shares one device. Process-wide; thread-safe (the
// server thread records, the main thread claims).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace vellora::x11 {

class X11KeyLedger {
 public:
  using Clock = std::chrono::steady_clock;
  // A recorded press the watcher has not claimed by then was never seen;
  // forgetting it keeps a later press of the person's from being taken for
  // the helper's.
  static constexpr std::chrono::milliseconds lifetime{1000};

  static X11KeyLedger& shared() {
    // Never destroyed: the server thread may still be typing while the
    // process exits (its peer went in the middle of a text), and records
    // into it after exit's destructors have run.
    static auto* ledger = new X11KeyLedger;
    return *ledger;
  }

  // A press of `keycode` is about to be posted carrying `userData`.
  void posted(unsigned keycode, std::int64_t userData) {
    std::scoped_lock hold(lock_);
    prune(Clock::now());
    presses_.push_back({keycode, userData, Clock::now()});
  }

  // A press of `keycode` arrived: the user data of the oldest matching
  // recorded press, which is then used up; nullopt for a press of someone
  // else's.
  std::optional<std::int64_t> claim(unsigned keycode) {
    std::scoped_lock hold(lock_);
    prune(Clock::now());
    for (auto it = presses_.begin(); it != presses_.end(); ++it) {
      if (it->keycode != keycode) continue;
      std::int64_t data = it->userData;
      presses_.erase(it);
      return data;
    }
    return std::nullopt;
  }

 private:
  struct Press {
    unsigned keycode;
    std::int64_t userData;
    Clock::time_point at;
  };
  void prune(Clock::time_point now) {
    while (!presses_.empty() && now - presses_.front().at > lifetime) presses_.pop_front();
  }

  std::mutex lock_;
  std::deque<Press> presses_;
};

}  // namespace vellora::x11
