#include "overlay/EscapeWatcher.h"

#include "input/OwnEventMarker.h"

namespace vellora {

std::shared_ptr<EscapeWatcher> EscapeWatcher::create(MainLoop& loop, Accessibility& accessibility, EventTap& tap) {
  return std::shared_ptr<EscapeWatcher>(new EscapeWatcher(loop, accessibility, tap));
}

EscapeWatcher::EscapeWatcher(MainLoop& loop, Accessibility& accessibility, EventTap& tap)
    : loop_(loop), accessibility_(accessibility), tap_(tap) {}

EscapeWatcher::~EscapeWatcher() {
  if (retry_) loop_.cancel(*retry_);
}

void EscapeWatcher::setIsWanted(std::function<bool()> isWanted) { isWanted_ = std::move(isWanted); }

void EscapeWatcher::start(std::function<void()> onEscape) {
  onEscape_ = std::move(onEscape);
  installTap();
  if (retry_) return;
  // Scheduled even when the tap is in: it then stops at its first firing.
  std::weak_ptr<EscapeWatcher> weak = weak_from_this();
  MainLoop& loop = loop_;
  retry_ = loop_.every(retryPeriod, [weak, &loop] {
    auto self = weak.lock();
    if (!self) return;
    if (self->installed_) {
      if (self->retry_) loop.cancel(*self->retry_);
      self->retry_.reset();
      return;
    }
    self->installTap();
  });
}

void EscapeWatcher::installTap() {
  if (installed_) return;
  if (!accessibility_.isProcessTrusted()) return;
  std::weak_ptr<EscapeWatcher> weak = weak_from_this();
  bool made = tap_.create([weak](const TapEvent& event) {
    if (auto self = weak.lock()) self->handle(event);
  });
  if (!made) return;
  installed_ = true;
  tap_.enable();
}

void EscapeWatcher::handle(const TapEvent& event) {
  if (event.type == tapevent::disabledByTimeout || event.type == tapevent::disabledByUserInput) {
    if (installed_) tap_.enable();
    return;
  }
  if (event.type != tapevent::keyDown || event.keyCode != escapeKeyCode || event.userData == ownEventMarker) return;
  if (isWanted_ && isWanted_() && onEscape_) onEscape_();
}

}  // namespace vellora
