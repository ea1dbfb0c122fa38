// What the guide's card shows: published properties that tell their one
// observer (the card) whenever a value really changes, and the four actions
// the card invokes. Written by the guide and read by the card, both on the
// main thread; nothing here fails.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "permissions/Permissions.h"

namespace vellora {

class PermissionGuideModel {
 public:
  enum class Phase { drag, settingsClosed, granted };

  // A value whose assignment notifies the model's observer when it differs.
  template <typename T>
  class Published {
   public:
    Published(PermissionGuideModel& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
    Published& operator=(T value) {
      if (!(value == value_)) {
        value_ = std::move(value);
        owner_.changed();
      }
      return *this;
    }
    const T& operator()() const { return value_; }

   private:
    PermissionGuideModel& owner_;
    T value_;
  };

  PermissionGuideModel() = default;
  PermissionGuideModel(const PermissionGuideModel&) = delete;
  PermissionGuideModel& operator=(const PermissionGuideModel&) = delete;

  Published<Permission> permission{*this, Permission::accessibility};
  Published<std::optional<Permission>> next{*this, std::nullopt};
  Published<int> step{*this, 1};
  Published<int> total{*this, 1};
  Published<Phase> phase{*this, Phase::drag};
  Published<bool> isStale{*this, false};
  Published<bool> isOverSettings{*this, false};
  Published<bool> isDragging{*this, false};

  std::function<void()> onNotNow = [] {};
  std::function<void()> onOpenSettings = [] {};
  std::function<void()> onDragStarted = [] {};
  std::function<void()> onDragEnded = [] {};

  // The one observer, called after each change.
  void observe(std::function<void()> observer) { observer_ = std::move(observer); }

 private:
  void changed() {
    if (observer_) observer_();
  }

  std::function<void()> observer_;
};

}  // namespace vellora
