#include "permissions/PermissionGuide.h"

#include <algorithm>
#include <limits>

#include "permissions/SettingsWindow.h"
#include "platform/Screens.h"
#include "platform/Workspace.h"

namespace vellora {

namespace {

constexpr double followPeriod = 0.1;
constexpr double checkPeriod = 1.0;
constexpr double idleTimeout = 300;
constexpr double staleAfter = 15;
constexpr double settingsGrace = 3;
constexpr double grantedPause = 1.8;
constexpr Rect contentRect{0, 0, 484, 100};

struct OutcomeText {
  PermissionGuide::Outcome outcome;
  const char* text;
};

constexpr OutcomeText outcomeTexts[] = {
    {PermissionGuide::Outcome::granted, "granted"},
    {PermissionGuide::Outcome::declined, "declined"},
    {PermissionGuide::Outcome::timedOut, "timed-out"},
};

// Rectangles that only touch do not intersect.
bool intersects(const Rect& a, const Rect& b) {
  return !a.isEmpty() && !b.isEmpty() && a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() &&
         b.minY() < a.maxY();
}

}  // namespace

const char* PermissionGuide::rawValue(Outcome outcome) {
  for (const auto& o : outcomeTexts)
    if (o.outcome == outcome) return o.text;
  return "declined";
}

std::shared_ptr<PermissionGuide> PermissionGuide::create(Platform& platform, GuidePanels& panels,
                                                         DesktopSettings& settings, std::string ownLocation) {
  std::shared_ptr<PermissionGuide> guide(new PermissionGuide(platform, panels, settings, std::move(ownLocation)));
  guide->view_ = PermissionGuideView::create(
      guide->model_, platform.loop,
      [location = guide->ownLocation_](Permission p) { return Permissions::appURL(p, location); });
  return guide;
}

PermissionGuide::PermissionGuide(Platform& platform, GuidePanels& panels, DesktopSettings& settings,
                                 std::string ownLocation)
    : platform_(platform),
      panels_(panels),
      settings_(settings),
      ownLocation_(std::move(ownLocation)),
      lastProgress_(platform.clock.now()),
      askedAt_(lastProgress_) {}

PermissionGuide::~PermissionGuide() {
  for (auto* timer : {&followTimer_, &checkTimer_, &stepTimer_})
    if (*timer) platform_.loop.cancel(**timer);
  view_.reset();
}

void PermissionGuide::start(bool openSettings, std::function<void(const std::string& outcome)> onEnd) {
  if (onEnd_) return;
  onEnd_ = onEnd ? std::move(onEnd) : [](const std::string&) {};
  ++generation_;

  PermissionSet granted = Permissions::granted(platform_);
  missing_.clear();
  // Where any program may capture the screen there is nothing to ask for.
  if (!settings_.screenRecordingNeedsConsent()) granted.insert(Permission::screenRecording);
  for (Permission p : allPermissions)
    if (!granted.count(p)) missing_.push_back(p);
  if (missing_.empty()) {
    end(Outcome::granted);
    return;
  }
  model_.total = static_cast<int>(missing_.size());

  std::weak_ptr<PermissionGuide> weak = weak_from_this();
  model_.onNotNow = [weak] {
    if (auto g = weak.lock()) g->end(Outcome::declined);
  };
  model_.onOpenSettings = [weak] {
    if (auto g = weak.lock(); g && g->isRunning()) g->openSettings();
  };
  model_.onTurnOn = [weak] {
    if (auto g = weak.lock(); g && g->isRunning()) g->turnOn();
  };

  show(missing_.front());
  if (openSettings)
    this->openSettings();
  else
    model_.phase = PermissionGuideModel::Phase::settingsClosed;

  panel_ = panels_.makeGuidePanel(contentRect);
  view_->attach(*panel_);
  follow();

  followTimer_ = repeating(followPeriod, &PermissionGuide::follow);
  checkTimer_ = repeating(checkPeriod, &PermissionGuide::check);
}

void PermissionGuide::cancel() {
  if (isRunning()) end(Outcome::declined);
}

void PermissionGuide::end(Outcome outcome) {
  if (!isRunning()) return;
  for (auto* timer : {&followTimer_, &checkTimer_, &stepTimer_}) {
    if (*timer) platform_.loop.cancel(**timer);
    timer->reset();
  }
  settingsOpenedAt_.reset();
  isPlaced_ = false;
  view_->detach();
  if (panel_) {
    panel_->orderOut();
    panel_.reset();
  }
  // Cleared before the call, so the handler may start a new guide.
  auto handler = std::move(onEnd_);
  onEnd_ = nullptr;
  handler(rawValue(outcome));
}

void PermissionGuide::show(Permission permission) {
  model_.permission = permission;
  model_.step = model_.total() - static_cast<int>(missing_.size()) + 1;
  model_.next = missing_.size() >= 2 ? std::optional<Permission>(missing_[1]) : std::nullopt;
  model_.isStale = false;
  model_.turnOnFailed = false;
  findSettings();
  ask();
}

void PermissionGuide::findSettings() {
  auto app = settings_.accessibilitySettings();
  model_.settingsName = app ? std::optional<std::string>(app->name) : std::nullopt;
  model_.switchName = app ? app->switchName : std::string();
  settingsIdentifiers_ = SettingsWindow::bundleIdentifiers();
  if (app) settingsIdentifiers_.insert(settingsIdentifiers_.end(), app->identifiers.begin(), app->identifiers.end());
}

void PermissionGuide::ask() {
  model_.phase = PermissionGuideModel::Phase::drag;
  lastProgress_ = platform_.clock.now();
  askedAt_ = lastProgress_;
}

void PermissionGuide::openSettings() {
  findSettings();
  if (!model_.settingsName()) {
    // Nothing to open: the card's own switch is the way, and it stays on
    // screen until the switch is on.
    ask();
    model_.phase = PermissionGuideModel::Phase::settingsClosed;
    return;
  }
  settingsOpenedAt_ = platform_.clock.now();
  ask();
  if (model_.permission() == Permission::accessibility)
    settings_.openAccessibilitySettings();
  else
    platform_.workspace.openURL(Permissions::settingsURL(model_.permission()));
}

void PermissionGuide::turnOn() {
  // The person is at work on it, whatever the desktop answers.
  lastProgress_ = platform_.clock.now();
  if (!settings_.turnOnAccessibility()) {
    model_.turnOnFailed = true;
    return;
  }
  model_.turnOnFailed = false;
  // Seen at once rather than at the next check, so the card answers the
  // click.
  apply(Permissions::granted(platform_));
}

void PermissionGuide::follow() {
  using Phase = PermissionGuideModel::Phase;
  if (!panel_) return;

  auto settings = SettingsWindow::current(platform_, settingsIdentifiers_);
  double now = platform_.clock.now();
  if (!settings && model_.phase() == Phase::drag) {
    double opened = settingsOpenedAt_.value_or(-std::numeric_limits<double>::infinity());
    if (now - opened > settingsGrace) model_.phase = Phase::settingsClosed;
  } else if (settings && model_.phase() == Phase::settingsClosed && settingsOpenedAt_) {
    ask();
  }

  Size fitting = view_->fittingSize();
  if (model_.phase() == Phase::drag) {
    if (!settings || settings->isCovered) {
      panel_->orderOut();
      return;
    }
    placeUnderSettings(settings->frame, fitting);
  } else if (settings) {
    placeUnderSettings(settings->frame, fitting);
  } else if (isPlaced_) {
    Rect frame = panel_->frame();
    if (frame.height != fitting.height) {
      double top = frame.maxY();
      panel_->setFrame(Rect{frame.x, top - fitting.height, fitting.width, fitting.height});
    }
  } else {
    auto screens = platform_.screens.screens();
    if (!screens.empty()) {
      const Rect& visible = screens.front().visibleFrame;
      panel_->setFrame(
          Rect{visible.midX() - fitting.width / 2, visible.midY() - fitting.height / 2, fitting.width, fitting.height});
    } else {
      // No screen to centre on: stay where the panel is, at the size it needs.
      Rect frame = panel_->frame();
      panel_->setFrame(Rect{frame.x, frame.y, fitting.width, fitting.height});
    }
  }

  isPlaced_ = true;
  if (!panel_->isVisible()) panel_->orderFrontRegardless();
}

void PermissionGuide::placeUnderSettings(const Rect& settingsFrame, const Size& fitting) {
  Rect bar = SettingsWindow::barFrame(platform_, fitting.height, settingsFrame);
  model_.isOverSettings = intersects(bar, settingsFrame);
  if (panel_->frame() != bar) panel_->setFrame(bar);
}

void PermissionGuide::check() {
  if (!isRunning()) return;
  double now = platform_.clock.now();
  if (now - lastProgress_ > idleTimeout) {
    end(Outcome::timedOut);
    return;
  }
  if (model_.phase() == PermissionGuideModel::Phase::drag && now - askedAt_ > staleAfter) model_.isStale = true;
  apply(Permissions::granted(platform_));
}

void PermissionGuide::apply(const PermissionSet& granted) {
  if (!isRunning() || model_.phase() == PermissionGuideModel::Phase::granted) return;
  const Permission current = model_.permission();
  const bool currentGranted = granted.count(current) > 0;
  std::erase_if(missing_, [&](Permission p) { return granted.count(p) > 0; });
  auto next = std::find_if(missing_.begin(), missing_.end(), [&](Permission p) { return p != current; });
  model_.next = next == missing_.end() ? std::nullopt : std::optional<Permission>(*next);
  if (!currentGranted) return;

  model_.phase = PermissionGuideModel::Phase::granted;
  std::weak_ptr<PermissionGuide> weak = weak_from_this();
  std::uint64_t generation = generation_;
  stepTimer_ = platform_.loop.after(grantedPause, [weak, generation] {
    auto g = weak.lock();
    if (!g || !g->isRunning() || g->generation_ != generation) return;
    g->stepTimer_.reset();
    if (!g->missing_.empty()) {
      g->show(g->missing_.front());
      g->openSettings();
    } else {
      g->end(Outcome::granted);
    }
  });
}

TimerId PermissionGuide::repeating(double seconds, void (PermissionGuide::*action)()) {
  std::weak_ptr<PermissionGuide> weak = weak_from_this();
  return platform_.loop.every(seconds, [weak, action] {
    if (auto g = weak.lock()) (g.get()->*action)();
  });
}

}  // namespace vellora
