// Models event posting by recording every event in order. Thread-safe.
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
  std::vector<SyntheticEvent> posted() {
    std::scoped_lock hold(lock_);
    return posted_;
  }

 private:
  std::mutex lock_;
  std::vector<SyntheticEvent> posted_;
};

}  // namespace vellora::sim
