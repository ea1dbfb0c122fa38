// Models event posting by recording every event in order, and the ends of
// typed texts. Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "platform/Events.h"

namespace vellora::sim {

class SimEvents final : public Events {
 public:
  void post(const SyntheticEvent& event) override {
    std::scoped_lock hold(lock_);
    posted_.push_back(event);
  }
  void textEnded() override {
    std::scoped_lock hold(lock_);
    ++textEnds_;
  }
  std::vector<SyntheticEvent> posted() {
    std::scoped_lock hold(lock_);
    return posted_;
  }
  int textEnds() {
    std::scoped_lock hold(lock_);
    return textEnds_;
  }
  void clear() {
    std::scoped_lock hold(lock_);
    posted_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<SyntheticEvent> posted_;
  int textEnds_ = 0;
};

}  // namespace vellora::sim
