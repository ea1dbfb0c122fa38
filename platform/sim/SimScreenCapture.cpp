#include "platform/sim/SimScreenCapture.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vellora::sim {

namespace {

struct Colour {
  double b = 0, g = 0, r = 0, a = 0;  // premultiplied, 0..1
};

Colour premultiplied(std::uint32_t argb, double coverage = 1.0) {
  double a = ((argb >> 24) & 0xFF) / 255.0 * coverage;
  return {((argb >> 0) & 0xFF) / 255.0 * a, ((argb >> 8) & 0xFF) / 255.0 * a, ((argb >> 16) & 0xFF) / 255.0 * a, a};
}

Colour over(Colour top, Colour below) {
  double k = 1 - top.a;
  return {top.b + below.b * k, top.g + below.g * k, top.r + below.r * k, top.a + below.a * k};
}

void store(Picture& picture, int x, int y, Colour c) {
  auto* p = picture.pixels.data() + static_cast<std::size_t>(y) * picture.stride + 4 * x;
  auto byte = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  p[0] = byte(c.b);
  p[1] = byte(c.g);
  p[2] = byte(c.r);
  p[3] = byte(c.a);
}

Picture blank(int width, int height) {
  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.stride = width * 4;
  picture.pixels.assign(static_cast<std::size_t>(picture.stride) * height, 0);
  return picture;
}

// Inside a rectangle of w x h points whose corners are rounded with radius r.
bool insideRounded(double x, double y, double w, double h, double r) {
  if (x < 0 || y < 0 || x >= w || y >= h) return false;
  r = std::min({r, w / 2, h / 2});
  if (r <= 0) return true;
  double cx = std::clamp(x, r, w - r), cy = std::clamp(y, r, h - r);
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= r * r;
}

bool drawnBy(const ContentFilter& filter, const SimCaptureWindow& w) {
  if (!w.onScreen) return false;
  bool listed = w.owner && std::find(filter.applications.begin(), filter.applications.end(), *w.owner) !=
                               filter.applications.end();
  return filter.kind == ContentFilter::Kind::includingApplications ? listed : !listed;
}

}  // namespace

SimScreenCapture::SimScreenCapture() : worker_([this] { work(); }) {}

SimScreenCapture::~SimScreenCapture() {
  {
    std::scoped_lock hold(queueLock_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  worker_.join();
}

void SimScreenCapture::post(std::function<void()> task) {
  {
    std::scoped_lock hold(queueLock_);
    queue_.push_back(std::move(task));
  }
  queueReady_.notify_one();
}

// Runs every task queued before the service goes, so no completion is lost.
void SimScreenCapture::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock hold(queueLock_);
      queueReady_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void SimScreenCapture::setDisplays(std::vector<SimDisplay> displays) {
  std::scoped_lock hold(lock_);
  scene_.displays = std::move(displays);
}
void SimScreenCapture::setMainDisplay(std::uint32_t id) {
  std::scoped_lock hold(lock_);
  scene_.mainDisplay = id;
}
void SimScreenCapture::setApplications(std::vector<ShareableApplication> applications) {
  std::scoped_lock hold(lock_);
  scene_.applications = std::move(applications);
}
void SimScreenCapture::setWindows(std::vector<SimCaptureWindow> windows) {
  std::scoped_lock hold(lock_);
  scene_.windows = std::move(windows);
}
void SimScreenCapture::setBackground(std::uint32_t colour) {
  std::scoped_lock hold(lock_);
  scene_.background = colour;
}
void SimScreenCapture::setPointPixelScale(double scale) {
  std::scoped_lock hold(lock_);
  scene_.pointPixelScale = scale;
}
void SimScreenCapture::failContent(std::optional<std::string> message) {
  std::scoped_lock hold(lock_);
  scene_.contentFailure = std::move(message);
}
void SimScreenCapture::failCapture(std::optional<std::string> message) {
  std::scoped_lock hold(lock_);
  scene_.captureFailure = std::move(message);
}

int SimScreenCapture::contentQueries() {
  std::scoped_lock hold(lock_);
  return contentQueries_;
}
std::vector<ContentFilter> SimScreenCapture::filters() {
  std::scoped_lock hold(lock_);
  return filters_;
}
std::vector<CaptureConfiguration> SimScreenCapture::configurations() {
  std::scoped_lock hold(lock_);
  return configurations_;
}

std::uint32_t SimScreenCapture::colourAt(const Picture& picture, int x, int y) {
  const std::uint8_t* p = picture.pixel(x, y);
  std::uint32_t a = p[3];
  auto un = [a](std::uint8_t v) -> std::uint32_t {
    return a == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + a / 2) / a);
  };
  return a << 24 | un(p[2]) << 16 | un(p[1]) << 8 | un(p[0]);
}

void SimScreenCapture::shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) {
  CaptureResult<ShareableContent> result;
  {
    std::scoped_lock hold(lock_);
    ++contentQueries_;
    if (!allowed) {
      result = CaptureFailure{deniedMessage};
    } else if (scene_.contentFailure) {
      result = CaptureFailure{*scene_.contentFailure};
    } else {
      ShareableContent content;
      for (const auto& d : scene_.displays) content.displays.push_back({d.id});
      content.applications = scene_.applications;
      for (const auto& w : scene_.windows)
        if (w.onScreen) content.windows.push_back({w.id, w.owner, w.onScreen, w.layer, w.frame});
      result = std::move(content);
    }
  }
  post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void SimScreenCapture::captureImage(const ContentFilter& filter, const CaptureConfiguration& config,
                                    std::function<void(CaptureResult<Picture>)> done) {
  Scene scene;
  {
    std::scoped_lock hold(lock_);
    filters_.push_back(filter);
    configurations_.push_back(config);
    scene = scene_;
  }
  CaptureResult<Picture> result;
  if (!allowed)
    result = CaptureFailure{deniedMessage};
  else if (scene.captureFailure)
    result = CaptureFailure{*scene.captureFailure};
  else
    result = draw(scene, filter, config);
  post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

// Samples the scene at each output pixel's centre; a single window is
// supersampled 4 x 4 so its round corners get edge coverage.
CaptureResult<Picture> SimScreenCapture::draw(const Scene& scene, const ContentFilter& filter,
                                              const CaptureConfiguration& config) {
  if (config.width <= 0 || config.height <= 0) return CaptureFailure{"the output size is empty"};
  Picture picture = blank(config.width, config.height);

  if (filter.kind == ContentFilter::Kind::singleWindow) {
    auto w = std::find_if(scene.windows.begin(), scene.windows.end(),
                          [&](const SimCaptureWindow& x) { return x.id == filter.windowID && x.onScreen; });
    if (w == scene.windows.end()) return CaptureFailure{"the window is not on screen"};
    double sx = w->frame.width / config.width, sy = w->frame.height / config.height;
    Colour behind = config.clearBackground ? Colour{} : premultiplied(scene.background);
    constexpr int n = 4;
    for (int y = 0; y < config.height; ++y)
      for (int x = 0; x < config.width; ++x) {
        int inside = 0;
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i)
            inside += insideRounded((x + (i + 0.5) / n) * sx, (y + (j + 0.5) / n) * sy, w->frame.width, w->frame.height,
                                    w->cornerRadius);
        store(picture, x, y, over(premultiplied(w->colour, inside / double(n * n)), behind));
      }
    return picture;
  }

  auto d = std::find_if(scene.displays.begin(), scene.displays.end(),
                        [&](const SimDisplay& x) { return x.id == filter.displayID; });
  if (d == scene.displays.end()) return CaptureFailure{"the display is not available"};
  Rect area = d->bounds;
  if (config.sourceRect)
    area = {d->bounds.x + config.sourceRect->x, d->bounds.y + config.sourceRect->y, config.sourceRect->width,
            config.sourceRect->height};
  Colour ground = filter.kind == ContentFilter::Kind::includingApplications ? premultiplied(0xFF000000)
                                                                            : premultiplied(scene.background);
  const double sx = area.width / config.width, sy = area.height / config.height;
  // The output pixels whose centres fall in [from, to) along one axis.
  auto span = [](double from, double to, double origin, double step, int limit) {
    int first = static_cast<int>(std::ceil((from - origin) / step - 0.5));
    int last = static_cast<int>(std::ceil((to - origin) / step - 0.5));
    return std::pair{std::clamp(first, 0, limit), std::clamp(last, 0, limit)};
  };
  std::vector<Colour> canvas(static_cast<std::size_t>(config.width) * config.height, ground);
  for (auto w = scene.windows.rbegin(); w != scene.windows.rend(); ++w) {
    if (!drawnBy(filter, *w)) continue;
    auto [x0, x1] = span(w->frame.minX(), w->frame.maxX(), area.x, sx, config.width);
    auto [y0, y1] = span(w->frame.minY(), w->frame.maxY(), area.y, sy, config.height);
    Colour top = premultiplied(w->colour);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        Colour& c = canvas[static_cast<std::size_t>(y) * config.width + x];
        c = over(top, c);
      }
  }
  for (int y = 0; y < config.height; ++y)
    for (int x = 0; x < config.width; ++x) store(picture, x, y, canvas[static_cast<std::size_t>(y) * config.width + x]);
  return picture;
}

double SimScreenCapture::pointPixelScale(const ContentFilter&) {
  std::scoped_lock hold(lock_);
  return scene_.pointPixelScale;
}

Rect SimScreenCapture::displayBounds(std::uint32_t displayID) {
  std::scoped_lock hold(lock_);
  for (const auto& d : scene_.displays)
    if (d.id == displayID) return d.bounds;
  return {};
}

std::uint32_t SimScreenCapture::mainDisplayID() {
  std::scoped_lock hold(lock_);
  return scene_.mainDisplay;
}

}  // namespace vellora::sim
