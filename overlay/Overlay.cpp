#include "overlay/Overlay.h"

#include <cmath>
#include <limits>
#include <vector>

#include "capture/Capture.h"
#include "platform/MainLoop.h"
#include "platform/Screens.h"
#include "platform/Workspace.h"

namespace vellora {

namespace {

constexpr double distantPast = -std::numeric_limits<double>::infinity();
constexpr int iconPixels = 48;

Rect grown(const Rect& r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

}  // namespace

std::shared_ptr<Overlay> Overlay::create(Platform& platform, CornerRadius cornerRadius) {
  return std::shared_ptr<Overlay>(new Overlay(platform, std::move(cornerRadius)));
}

std::shared_ptr<Overlay> Overlay::create(Platform& platform) {
  ScreenCapture& capture = platform.capture;
  return create(platform, [&capture](std::uint32_t window, std::function<void(std::optional<double>)> done) {
    Capture::cornerRadius(capture, window, std::move(done));
  });
}

Overlay::Overlay(Platform& platform, CornerRadius cornerRadius)
    : platform_(platform),
      cornerRadius_(std::move(cornerRadius)),
      glow_(platform.clock),
      shapeSince_(distantPast),
      lastAction_(platform.clock.now()) {}

Overlay::~Overlay() {
  if (timer_) platform_.loop.cancel(*timer_);
}

void Overlay::makePanels() {
  if (!pill_) {
    std::weak_ptr<Overlay> weak = weak_from_this();
    pill_ = std::make_unique<PillView>(platform_.ui, platform_.clock, [weak] {
      auto self = weak.lock();
      if (self && self->onStop_) self->onStop_();
    });
  }
  if (!glowPanel_) glowPanel_ = platform_.ui.makePanel(glow_, PanelStyle{.ignoresMouse = true, .level = 0});
  if (!pillPanel_) pillPanel_ = platform_.ui.makePanel(*pill_, PanelStyle{.ignoresMouse = false, .level = 0});
}

void Overlay::show(const ResolvedApp& app, std::optional<std::uint32_t> window, std::function<void()> onStop,
                   std::function<bool()> onIdle) {
  onStop_ = std::move(onStop);
  onIdle_ = std::move(onIdle);
  lastAction_ = platform_.clock.now();
  makePanels();
  if (!target_ || target_->pid != app.pid) {
    ImageRef icon;
    if (auto running = platform_.workspace.runningApplication(app.pid); running && running->iconPath)
      icon = platform_.ui.loadIcon(*running->iconPath, iconPixels);
    pill_->setApp(app.name, std::move(icon));
  }
  target_ = Target{app.pid, window.value_or(0), window.has_value()};
  if (!timer_) {
    std::weak_ptr<Overlay> weak = weak_from_this();
    timer_ = platform_.loop.every(overlay::followPeriod, [weak] {
      if (auto self = weak.lock()) self->follow();
    });
  }
  follow();
}

void Overlay::hide() {
  if (timer_) platform_.loop.cancel(*timer_);
  timer_.reset();
  target_.reset();
  setShown(false);
}

void Overlay::follow() {
  if (!target_) return;
  double elapsed = platform_.clock.now() - lastAction_;
  if (elapsed >= overlay::idleLimit) {
    if (!onIdle_ || onIdle_()) {
      hide();
      return;
    }
  }

  // Following checks nothing: what the window server already told is
  // enough, and a still target costs no request.
  std::vector<WindowInfo> windows = knownOnScreenWindows(platform_.windows);
  std::size_t found = windows.size();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].id == target_->window) {
      found = i;
      break;
    }
  }
  if (found == windows.size()) {
    if (target_->isNamed) {
      setShown(false);
      return;
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const WindowInfo& w = windows[i];
      if (w.pid == target_->pid && w.layer == 0 && w.alpha > 0 && w.bounds.width > overlay::smallestWindow &&
          w.bounds.height > overlay::smallestWindow) {
        found = i;
        break;
      }
    }
    if (found == windows.size()) {
      setShown(false);
      return;
    }
  }

  const WindowInfo& w = windows[found];
  matchCorners(w);
  target_->window = w.id;
  place(w.bounds);
  setShown(true);

  // Pill over glow over the window, with nothing between them.
  std::vector<std::uint32_t> before;
  for (std::size_t i = found >= 2 ? found - 2 : 0; i < found; ++i) before.push_back(windows[i].id);
  if (before != std::vector<std::uint32_t>{pillPanel_->number(), glowPanel_->number()}) {
    glowPanel_->orderAbove(w.id);
    pillPanel_->orderAbove(glowPanel_->number());
  }

  bool motion = elapsed < overlay::motionPeriod && !platform_.screens.knownReduceMotion();
  glow_.setMoving(motion);
  pill_->setMoving(motion);
}

void Overlay::setShown(bool shown) {
  if (shown == isShown_) return;
  isShown_ = shown;
  makePanels();
  if (!shown) {
    std::scoped_lock hold(lock_);
    pillFrame_.reset();
  } else {
    glowPanel_->orderFront();
    pillPanel_->orderFront();
  }
  double alpha = shown ? 1 : 0;
  glowPanel_->animateAlpha(alpha, overlay::fade);
  pillPanel_->animateAlpha(alpha, overlay::fade);
  // A fade that ends after the overlay was shown again removes nothing.
  std::weak_ptr<Overlay> weak = weak_from_this();
  platform_.loop.after(overlay::fade, [weak] {
    auto self = weak.lock();
    if (!self || self->isShown_) return;
    self->glowPanel_->orderOut();
    self->pillPanel_->orderOut();
    self->glow_.setMoving(false);
    self->pill_->setMoving(false);
  });
}

void Overlay::matchCorners(const WindowInfo& window) {
  Shape now{window.id, {window.bounds.width, window.bounds.height}};
  if (!shape_) {
    shape_ = now;
    shapeSince_ = distantPast;
    isShapeRead_ = false;
  } else if (*shape_ != now) {
    shapeSince_ = shape_->window == window.id ? platform_.clock.now() : distantPast;
    shape_ = now;
    isShapeRead_ = false;
  }
  if (isShapeRead_) return;
  if (!(platform_.clock.now() - shapeSince_ > overlay::shapeStability)) return;
  isShapeRead_ = true;
  if (!cornerRadius_) return;
  std::weak_ptr<Overlay> weak = weak_from_this();
  MainLoop& loop = platform_.loop;
  cornerRadius_(window.id, [weak, now, &loop](std::optional<double> radius) {
    if (!radius) return;
    loop.postAsync([weak, now, radius] {
      auto self = weak.lock();
      if (self && self->shape_ == now) self->glow_.setCorner(*radius);
    });
  });
}

double Overlay::mainHeight() {
  auto screens = platform_.screens.screens();
  return screens.empty() ? 0 : screens.front().frame.height;
}

Rect Overlay::flipped(const Rect& rect, double mainHeight) {
  return {rect.minX(), mainHeight - rect.maxY(), rect.width, rect.height};
}

Rect Overlay::flipped(const Rect& rect) { return flipped(rect, mainHeight()); }

void Overlay::place(const Rect& window) {
  // Placed on every follow tick: the screens as the desktop last told them,
  // with nothing asked while they stay as they were.
  auto screens = platform_.screens.knownScreens();
  double height = screens.empty() ? 0 : screens.front().frame.height;

  Rect glowFrame = flipped(window, height);
  if (glowPanel_->frame() != glowFrame) glowPanel_->setFrame(glowFrame);

  Rect screen = window;
  double best = -1;
  for (const Screen& s : screens) {
    Rect visible{s.visibleFrame.minX(), height - s.visibleFrame.maxY(), s.visibleFrame.width, s.visibleFrame.height};
    Rect overlap = visible.intersected(window);
    double area = overlap.width * overlap.height;
    if (area > best) {
      best = area;
      screen = visible;
    }
  }

  Size size = pill_->fit(window.width - overlay::budgetInset);
  Rect p = pillFrame(size, window, screen);
  Rect panelFrame = flipped(grown(p, overlay::pillMargin), height);
  if (pillPanel_->frame() != panelFrame) pillPanel_->setFrame(panelFrame);
  std::scoped_lock hold(lock_);
  pillFrame_ = p;
}

Rect Overlay::pillFrame(Size size, const Rect& window, const Rect& screen) {
  double w = size.width, h = size.height;
  Rect area = grown(screen, -overlay::screenInset);
  double y;
  if (window.height < 3 * h) {
    if (area.maxY() >= window.maxY() + overlay::outsideGap + h)
      y = window.maxY() + overlay::outsideGap;
    else
      y = window.minY() - overlay::outsideGap - h;
  } else {
    y = std::min(area.maxY(), window.maxY()) - overlay::insideLift - h;
  }
  double x = window.midX() - w / 2;
  x = std::max(x, area.minX());
  x = std::min(area.maxX() - w, x);
  y = std::max(y, area.minY());
  y = std::min(area.maxY() - h, y);
  return {std::round(x), std::round(y), w, h};
}

bool Overlay::letClickThrough(Point point) {
  {
    std::scoped_lock hold(lock_);
    if (!pillFrame_ || !pillFrame_->contains(point)) return false;
  }
  pillPanel_->setIgnoresMouse(true);
  std::weak_ptr<Overlay> weak = weak_from_this();
  platform_.loop.after(overlay::clickThrough, [weak] {
    if (auto self = weak.lock()) self->pillPanel_->setIgnoresMouse(false);
  });
  return true;
}

bool Overlay::mayCover(Point point) {
  std::scoped_lock hold(lock_);
  return pillFrame_ && pillFrame_->contains(point);
}

std::optional<Rect> Overlay::currentPillFrame() {
  std::scoped_lock hold(lock_);
  return pillFrame_;
}

}  // namespace vellora
