// Models event posting by recording every event in order, and the ends of
// typed texts. Models, too, an application that stops answering part-way
// through typing: the backend then sends only what it can without waiting
// for it and holds the rest back, as a real keyboard backend must when the
// keyboard would change under keys not yet read. Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Events.h"

namespace vellora::sim {

class SimEvents final : public Events {
 public:
  void post(const SyntheticEvent& event) override {
    std::scoped_lock hold(lock_);
    posted_.push_back(event);
  }
  TextPosted postText(const SyntheticEvent& down) override {
    std::size_t units = down.unicode.size();
    {
      std::scoped_lock hold(lock_);
      if (answeringFor_) {
        units = std::min(units, *answeringFor_);
        *answeringFor_ -= units;
      }
    }
    if (units < down.unicode.size()) {
      // Only what went out is recorded, as one text event.
      SyntheticEvent part = down;
      part.unicode.resize(units);
      if (units > 0) Events::postText(part);
      return TextPosted{units, true};
    }
    return Events::postText(down);
  }
  bool pacesText() const override {
    std::scoped_lock hold(lock_);
    return paces_;
  }
  void textEnded() override {
    std::scoped_lock hold(lock_);
    ++textEnds_;
  }

  // From now on the application answers no more: of the texts that follow,
  // `units` more UTF-16 units in all go out before the rest is held back.
  void stopAnswering(std::size_t units) {
    std::scoped_lock hold(lock_);
    answeringFor_ = units;
  }
  void answerAgain() {
    std::scoped_lock hold(lock_);
    answeringFor_.reset();
  }
  // Whether this backend paces typing itself (no fixed pause after chunks).
  void setPaces(bool paces) {
    std::scoped_lock hold(lock_);
    paces_ = paces;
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
  mutable std::mutex lock_;
  std::vector<SyntheticEvent> posted_;
  int textEnds_ = 0;
  std::optional<std::size_t> answeringFor_;
  bool paces_ = false;
};

}  // namespace vellora::sim
