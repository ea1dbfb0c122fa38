// Lets the person stop the bot with Escape, whichever application is in
// front: a listen-only tap on every key press of the session runs the stop
// action when Escape is pressed while the bot drives. Presses the helper
// posts itself carry its marker and are ignored, so the bot cannot stop
// itself. Listening needs the Accessibility permission, so the tap is tried
// again every 2 s until it can be installed. One per process, made by the
// executable; main thread only. Nothing here reports errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Accessibility.h"
#include "platform/EventTap.h"
#include "platform/MainLoop.h"

namespace vellora {

class EscapeWatcher final : public std::enable_shared_from_this<EscapeWatcher> {
 public:
  static constexpr double retryPeriod = 2.0;
  // The virtual key code of Escape ("escape" and "esc" in the key table).
  static constexpr std::int64_t escapeKeyCode = 53;

  static std::shared_ptr<EscapeWatcher> create(MainLoop& loop, Accessibility& accessibility, EventTap& tap);
  ~EscapeWatcher();

  // Asked on each Escape press: should it stop the bot now. Answers false
  // until set.
  void setIsWanted(std::function<bool()> isWanted);
  // Installs the tap now or as soon as the system permits it.
  void start(std::function<void()> onEscape);

  bool isInstalled() const { return installed_; }
  bool isRetrying() const { return retry_.has_value(); }

 private:
  EscapeWatcher(MainLoop& loop, Accessibility& accessibility, EventTap& tap);
  void installTap();
  void handle(const TapEvent& event);

  MainLoop& loop_;
  Accessibility& accessibility_;
  EventTap& tap_;
  std::function<bool()> isWanted_ = [] { return false; };
  std::function<void()> onEscape_;
  bool installed_ = false;
  std::optional<TimerId> retry_;
};

}  // namespace vellora
