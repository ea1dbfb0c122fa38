#include "capture/Capture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "apps/Apps.h"
#include "apps/WindowList.h"
#include "capture/Base64.h"
#include "capture/Jpeg.h"
#include "capture/Wait.h"
#include "platform/Workspace.h"
#include "wire/HelperError.h"

namespace vellora {

namespace {

constexpr const char* notAllowedMessage = "Screen Recording is not allowed for Vellora";
constexpr const char* noDisplayMessage = "no display";
constexpr const char* overLimitMessage = "screenshot is over 1 MB";
constexpr const char* noTransformMessage = "take a screenshot in this turn before using coordinates";

// The area left between a square of side r and its inscribed quarter disc,
// per r squared: 1 - pi/4.
constexpr double cornerConstant = 0.21460183660255172;
constexpr double cornerSamplePoints = 40;
constexpr double largestRadius = 40;
// Beyond this an alpha buffer could not be made; no window corner is that
// large.
constexpr double largestSampleSide = 16384;

// Truncated toward zero, and raised to 1 when below 1.
int pixelsOf(double length) { return std::max(1, static_cast<int>(std::min(length, 1e9))); }

std::optional<std::uint32_t> displayHolding(ScreenCapture& service, const std::vector<ShareableDisplay>& displays,
                                            Point p) {
  for (const auto& d : displays)
    if (service.displayBounds(d.displayID).contains(p)) return d.displayID;
  return std::nullopt;
}

}  // namespace

Capture::Capture(Platform& platform) : platform_(platform) {}

Pending<ShareableContent> Capture::shareableContent() {
  ScreenCapture& service = platform_.capture;
  return begin<ShareableContent>([&service](auto done) { service.shareableContent(std::move(done)); });
}

ShareableContent Capture::obtainContent(Pending<ShareableContent>& pending) {
  try {
    return finish(pending);
  } catch (const CaptureError&) {
    if (platform_.capture.preflightAccess()) throw;
    throw HelperError(errc::permissionNeeded, notAllowedMessage);
  }
}

Json Capture::display(const std::string& turn) {
  // The service gathers its content on its own thread while this one reads
  // the window list; neither depends on the other.
  Pending<ShareableContent> pending = shareableContent();
  std::optional<WindowInfo> personal;
  for (const auto& w : onScreenWindows(platform_.windows)) {
    if (w.isNormal() && !Apps::isOwn(platform_, w.pid)) {
      personal = w;
      break;
    }
  }
  ShareableContent content = obtainContent(pending);
  ScreenCapture& service = platform_.capture;

  if (content.displays.empty()) throw HelperError(errc::failed, noDisplayMessage);
  std::optional<std::uint32_t> chosen;
  if (personal) chosen = displayHolding(service, content.displays, personal->bounds.centre());
  if (!chosen) {
    std::uint32_t main = service.mainDisplayID();
    for (const auto& d : content.displays)
      if (d.displayID == main) chosen = main;
  }
  if (!chosen) chosen = content.displays.front().displayID;

  ContentFilter filter;
  filter.kind = ContentFilter::Kind::excludingApplications;
  filter.displayID = *chosen;
  pid_t own = platform_.workspace.ownPid();
  for (const auto& a : content.applications)
    if (Apps::isOwnIdentifier(a.bundleIdentifier) || a.pid == own) filter.applications.push_back(a.pid);

  return shoot(turn, filter, service.displayBounds(*chosen), std::nullopt);
}

Json Capture::appWindows(const std::string& turn, const ResolvedApp& app) {
  Pending<ShareableContent> pending = shareableContent();
  ShareableContent content = obtainContent(pending);
  ScreenCapture& service = platform_.capture;

  auto found = std::find_if(content.applications.begin(), content.applications.end(),
                            [&](const ShareableApplication& a) { return a.pid == app.pid; });
  if (app.pid == 0 || found == content.applications.end())
    throw HelperError(errc::appNotFound, app.name + " has no window to capture");

  std::optional<Rect> united;
  for (const auto& w : content.windows) {
    if (w.owningPid != app.pid || !w.onScreen || w.layer != 0 || !(w.frame.width > 1)) continue;
    united = united ? united->united(w.frame) : w.frame;
  }
  if (!united) throw HelperError(errc::appNotFound, app.name + " has no window on screen");

  if (content.displays.empty()) throw HelperError(errc::failed, noDisplayMessage);
  std::uint32_t chosen =
      displayHolding(service, content.displays, united->centre()).value_or(content.displays.front().displayID);
  Rect bounds = service.displayBounds(chosen);
  Rect frame = bounds.intersected(*united);
  // Windows that lie on no display leave nothing to capture, and a picture
  // of nothing would give a transform that maps every pixel to one point.
  if (frame.isEmpty()) throw HelperError(errc::appNotFound, app.name + " has no window on screen");

  ContentFilter filter;
  filter.kind = ContentFilter::Kind::includingApplications;
  filter.displayID = chosen;
  filter.applications = {found->pid};
  Rect source{frame.x - bounds.x, frame.y - bounds.y, frame.width, frame.height};
  return shoot(turn, filter, frame, source);
}

Json Capture::shoot(const std::string& turn, const ContentFilter& filter, const Rect& frame,
                    const std::optional<Rect>& sourceRect) {
  double scale = std::min(longestSide / std::max(frame.width, frame.height), 1.0);
  CaptureConfiguration config;
  config.width = pixelsOf(frame.width * scale);
  config.height = pixelsOf(frame.height * scale);
  config.showsCursor = true;
  config.sourceRect = sourceRect;
  // The first quality's bands are encoded while the service still makes
  // the rest of the picture, where it tells which rows are done.
  auto early = std::make_shared<jpeg::BandedEncoding>(qualityLadder[0]);
  config.rows = early;

  ScreenCapture& service = platform_.capture;
  Picture picture =
      wait<Picture>([&service, &filter, &config](auto done) { service.captureImage(filter, config, std::move(done)); });

  double pixelsPerPoint = picture.width / frame.width;
  {
    std::scoped_lock hold(lock_);
    transforms_[turn] = Transform{frame.origin(), pixelsPerPoint};
  }
  std::vector<std::uint8_t> bytes = encode(picture, [&early](const Picture& p, double factor) {
    if (factor == early->factor())
      if (auto done = early->take(p)) return done;
    return jpeg::encode(p, factor);
  });
  return Json{{"image", base64::encode(bytes)}, {"width", picture.width}, {"height", picture.height}};
}

Point Capture::screenPoint(const std::string& turn, double x, double y) {
  Transform t;
  {
    std::scoped_lock hold(lock_);
    auto it = transforms_.find(turn);
    if (it == transforms_.end()) throw HelperError(errc::badRequest, noTransformMessage);
    t = it->second;
  }
  return {t.origin.x + x / t.pixelsPerPoint, t.origin.y + y / t.pixelsPerPoint};
}

void Capture::forget(const std::string& turn) {
  std::scoped_lock hold(lock_);
  transforms_.erase(turn);
}

std::vector<std::uint8_t> Capture::encode(const Picture& picture) { return encode(picture, jpeg::encode); }

std::vector<std::uint8_t> Capture::encode(const Picture& picture, const JpegEncoder& encoder) {
  for (double factor : qualityLadder) {
    auto bytes = encoder(picture, factor);
    if (bytes && bytes->size() <= sizeLimit) return std::move(*bytes);
  }
  throw HelperError(errc::failed, overLimitMessage);
}

std::optional<double> Capture::cornerRadius(const Picture& picture, double pixelsPerPoint) {
  double sideLength = std::trunc(cornerSamplePoints * pixelsPerPoint);
  if (!(sideLength >= 1) || sideLength > largestSampleSide) return std::nullopt;
  const int side = static_cast<int>(sideLength);
  // The crop is the part of the sample square the picture covers.
  const int cropWidth = std::min(side, picture.width), cropHeight = std::min(side, picture.height);
  if (cropWidth <= 0 || cropHeight <= 0) return std::nullopt;

  // The coverage of the crop drawn into the whole square: pixel for pixel
  // when the picture fills the sample, stretched when it is smaller.
  std::vector<std::uint8_t> alpha(static_cast<std::size_t>(side) * side, 0);
  for (int y = 0; y < side; ++y) {
    int sy = static_cast<int>((y + 0.5) * cropHeight / side);
    for (int x = 0; x < side; ++x) {
      int sx = static_cast<int>((x + 0.5) * cropWidth / side);
      alpha[static_cast<std::size_t>(y) * side + x] = picture.pixel(sx, sy)[3];
    }
  }

  double clear = 0;
  for (std::uint8_t b : alpha) {
    clear += 1;
    clear -= b / 255.0;
  }
  double radius = std::sqrt(clear / cornerConstant) / pixelsPerPoint;
  return std::min(std::round(radius), largestRadius);
}

void Capture::cornerRadius(ScreenCapture& service, std::uint32_t windowID,
                           std::function<void(std::optional<double>)> done) {
  service.shareableContent([&service, windowID, done = std::move(done)](CaptureResult<ShareableContent> result) {
    auto* content = std::get_if<ShareableContent>(&result);
    if (!content) return done(std::nullopt);
    auto w = std::find_if(content->windows.begin(), content->windows.end(),
                          [&](const ShareableWindow& x) { return x.windowID == windowID; });
    if (w == content->windows.end()) return done(std::nullopt);

    ContentFilter filter;
    filter.kind = ContentFilter::Kind::singleWindow;
    filter.windowID = windowID;
    auto scale = static_cast<float>(service.pointPixelScale(filter));
    CaptureConfiguration config;
    config.width = static_cast<int>(std::clamp(w->frame.width * scale, 0.0, 1e9));
    config.height = static_cast<int>(std::clamp(w->frame.height * scale, 0.0, 1e9));
    config.ignoreShadowsSingleWindow = true;
    config.showsCursor = false;
    config.clearBackground = true;
    service.captureImage(filter, config, [scale, done](CaptureResult<Picture> captured) {
      auto* picture = std::get_if<Picture>(&captured);
      done(picture ? cornerRadius(*picture, scale) : std::nullopt);
    });
  });
}

}  // namespace vellora
