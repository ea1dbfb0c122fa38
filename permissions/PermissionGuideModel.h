// What the guide's card shows: published properties that tell their one
// observer (the card) whenever a value really changes, and the actions
// the card invokes. Written by the guide and read by the card, both on the
// main thread; nothing here fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "permissions/Permissions.h"

namespace vellora {

class PermissionGuideModel {
 public:
  // drag: asking the person to switch the permission on in the desktop's
  // settings, which are on screen above the card. settingsClosed: those
  // settings are not on screen, or the desktop has none and the card holds
  // the switch itself. granted: the permission just arrived.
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
  // The desktop's settings that hold the switch, and what to switch on
  // there; none when the desktop has no such settings.
  Published<std::optional<std::string>> settingsName{*this, std::nullopt};
  Published<std::string> switchName{*this, ""};
  // The card's own switch was pressed and the desktop refused.
  Published<bool> turnOnFailed{*this, false};

  std::function<void()> onNotNow = [] {};
  std::function<void()> onOpenSettings = [] {};
  std::function<void()> onTurnOn = [] {};

  // The one observer, called after each change.
  void observe(std::function<void()> observer) { observer_ = std::move(observer); }

 private:
  void changed() {
    if (observer_) observer_();
  }

  std::function<void()> observer_;
};

}  // namespace vellora
