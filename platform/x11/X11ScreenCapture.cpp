#include "platform/x11/X11ScreenCapture.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/X11Atoms.h"
#include "platform/x11/X11CaptureCompose.h"
#include "platform/x11/X11CaptureCursor.h"
#include "platform/x11/X11CaptureLayers.h"
#include "platform/x11/X11CaptureScale.h"
#include "platform/x11/X11CaptureWorker.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"

namespace vellora::x11 {

using capture::blankPicture;
using capture::drawCursor;
using capture::hasAlpha;
using capture::layersOf;
using capture::pixelsOf;
using capture::reduce;
using capture::unsetPicture;

namespace {

const char* const unreachable = "the X server cannot be reached";
const char* const noDisplay = "the display is not available";
const char* const noWindow = "the window is not on screen";
const char* const emptySize = "the picture size is empty";
const char* const composeFailed = "the X server could not compose the picture";

}  // namespace

// A thread beside the capture thread, with an X connection of its own
// (opened on first use), for work that a query hands over and waits for
// before it completes.
struct X11ScreenCapture::Side {
  std::mutex lock;  // guards the jobs and the stop flag
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;  // started with the first job

  void post(std::function<void()> job) {
    {
      std::scoped_lock hold(lock);
      jobs.push_back(std::move(job));
      if (!thread.joinable()) thread = std::thread([this] { work(); });
    }
    ready.notify_one();
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock hold(lock);
        ready.wait(hold, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  ~Side() {
    {
      std::scoped_lock hold(lock);
      stopping = true;
    }
    ready.notify_all();
    if (thread.joinable()) thread.join();
  }
};

namespace {

std::mutex liveCapturesLock;
// Never destroyed: the exit handler reads it.
auto* liveCaptures = new std::set<X11ScreenCapture*>();

}  // namespace

X11ScreenCapture::X11ScreenCapture(X11Context& context)
    : context_(context),
      windows_(std::make_unique<X11WindowServer>(context)),
      workspace_(std::make_unique<X11Workspace>(context)),
      side_(std::make_unique<Side>()) {
  std::scoped_lock hold(liveCapturesLock);
  // Registered once the X libraries are loaded, so it runs before exit
  // finalises them.
  static const bool quiescing = (std::atexit(quiesceAll), true);
  (void)quiescing;
  liveCaptures->insert(this);
}

void X11ScreenCapture::quiesceAll() {
  std::scoped_lock hold(liveCapturesLock);
  // Not for ever: exit may have been called from inside a job (Xlib ends
  // the process from there when the server goes away).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (X11ScreenCapture* capture : *liveCaptures) {
    std::unique_lock lock(capture->lock_);
    capture->exiting_ = true;
    if (capture->thread_.get_id() != std::this_thread::get_id())
      capture->idle_.wait_until(lock, giveUp, [capture] { return !capture->working_; });
  }
}

X11ScreenCapture::~X11ScreenCapture() {
  {
    std::scoped_lock hold(liveCapturesLock);
    liveCaptures->erase(this);
  }
  {
    std::scoped_lock hold(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Only the capture thread's queries hand work to the side thread, and
  // each waits for it.
  side_.reset();
}

void X11ScreenCapture::post(std::function<void(Worker&)> job) {
  {
    std::scoped_lock hold(lock_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  }
  ready_.notify_one();
}

void X11ScreenCapture::work() {
  Worker worker;
  for (;;) {
    std::function<void(Worker&)> job;
    {
      std::unique_lock hold(lock_);
      working_ = false;
      idle_.notify_all();
      ready_.wait(hold, [this] { return stopping_ || exiting_ || !jobs_.empty(); });
      // While the process exits, what is queued is left: its askers end
      // with the process.
      if (exiting_) return;
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      working_ = true;
    }
    worker.display = context_.threadDisplay();
    job(worker);
  }
  if (worker.display) worker.release();
}

void X11ScreenCapture::shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) {
  post([this, done = std::move(done)](Worker& worker) {
    CaptureResult<ShareableContent> result = CaptureFailure{unreachable};
    try {
      if (worker.display) result = contentOn(worker);
    } catch (const std::exception& e) {
      result = CaptureFailure{e.what()};
    }
    done(std::move(result));
  });
}

CaptureResult<ShareableContent> X11ScreenCapture::contentOn(Worker& worker) {
  // The applications (which scan the windows again and read the processes)
  // are gathered on the side thread while this one scans the windows.
  std::packaged_task<std::vector<RunningApp>()> gather([this] { return workspace_->runningApplications(); });
  std::future<std::vector<RunningApp>> gathered = gather.get_future();
  side_->post([&gather] { gather(); });
  X11WindowScan scan;
  ShareableContent content;
  try {
    scan = windows_->scan(true);
    if (scan.connected)
      for (const auto& m : monitorsOf(worker.display)) content.displays.push_back({m.id});
  } catch (...) {
    gathered.wait();
    throw;
  }
  // Waited for in any case: the task lives in this frame.
  std::vector<RunningApp> running = gathered.get();
  if (!scan.connected) return CaptureFailure{unreachable};
  std::set<pid_t> named;
  for (const auto& app : running) {
    if (!named.insert(app.pid).second) continue;
    content.applications.push_back({app.pid, app.bundleIdentifier.value_or("")});
  }
  for (const auto& w : scan.windows) {
    ShareableWindow s;
    s.windowID = w.id;
    if (w.pid > 0) s.owningPid = w.pid;
    s.onScreen = w.viewable;
    s.layer = w.layer;
    s.frame = w.bounds;
    content.windows.push_back(s);
    // Every process with a window is an application of the content, named
    // or not, so that a filter can leave it out.
    if (w.pid > 0 && named.insert(w.pid).second) content.applications.push_back({w.pid, ""});
  }
  return content;
}

void X11ScreenCapture::captureImage(const ContentFilter& filter, const CaptureConfiguration& config,
                                    std::function<void(CaptureResult<Picture>)> done) {
  post([this, filter, config, done = std::move(done)](Worker& worker) {
    CaptureResult<Picture> result = CaptureFailure{unreachable};
    // The errors of requests nobody waits for (the composition's frees) are
    // awaited here, after the caller has its picture, so that none is left
    // to land in a later capture's traps.
    std::optional<XErrorTrap> settle;
    if (worker.display) settle.emplace(worker.display);
    try {
      if (!worker.display)
        result = CaptureFailure{unreachable};
      else if (config.width <= 0 || config.height <= 0)
        result = CaptureFailure{emptySize};
      else if (!worker.redirect())
        result = CaptureFailure{"the X server offers no window pixmaps"};
      else if (filter.kind == ContentFilter::Kind::singleWindow)
        result = captureWindow(worker, *windows_, filter, config);
      else
        result = captureDisplay(worker, filter, config);
    } catch (const std::exception& e) {
      result = CaptureFailure{e.what()};
    }
    done(std::move(result));
    // A window is captured seldom (its corners are measured once), and its
    // read-back memory is as large as the window: not kept for the next.
    if (worker.display && filter.kind == ContentFilter::Kind::singleWindow) worker.readBack.release(worker.display);
  });
}

CaptureResult<Picture> X11ScreenCapture::captureDisplay(Worker& worker, const ContentFilter& filter,
                                                        const CaptureConfiguration& config) {
  Display* d = worker.display;
  xcb_connection_t* c = XGetXCBConnection(d);
  const Atoms& atoms = atomsOf(d);
  // Asked before the monitors, so that its answer comes with theirs.
  std::optional<xcb_get_property_cookie_t> wallpaperAsked;
  if (filter.kind == ContentFilter::Kind::excludingApplications)
    wallpaperAsked = xcb_get_property(c, 0, DefaultRootWindow(d), atoms[AtomId::rootPixmap], XCB_ATOM_PIXMAP, 0, 1);
  std::optional<Rect> bounds;
  for (const auto& m : monitorsOf(d))
    if (m.id == filter.displayID) bounds = m.bounds;
  Pixmap wallpaperPixmap = None;
  if (wallpaperAsked) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, *wallpaperAsked, nullptr);
    if (reply && reply->type == XCB_ATOM_PIXMAP && reply->format == 32 && xcb_get_property_value_length(reply) == 4)
      wallpaperPixmap = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
  }
  if (!bounds) return CaptureFailure{noDisplay};
  Rect wanted = *bounds;
  if (config.sourceRect)
    wanted = Rect{bounds->x + config.sourceRect->x, bounds->y + config.sourceRect->y, config.sourceRect->width,
                  config.sourceRect->height};
  const int screen = DefaultScreen(d);
  const Rect rootArea{0, 0, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen))};
  capture::IntRect area = pixelsOf(wanted.intersected(rootArea));
  if (area.width <= 0 || area.height <= 0) return CaptureFailure{noDisplay};
  const Rect areaRect{double(area.x), double(area.y), double(area.width), double(area.height)};

  Visual* rootVisual = DefaultVisual(d, screen);
  const int rootDepth = DefaultDepth(d, screen);
  // Every answer this needs it reads itself; what is left is the caller's.
  XErrorTrap trap(d, XErrorTrap::End::noWait);
  std::vector<capture::Layer> layers = layersOf(d, areaRect);

  // Asked first, so that it can be drawn into each strip as that comes back.
  capture::CursorImage cursor(config.showsCursor ? XFixesGetCursorImage(d) : nullptr);
  Picture picture;
  // Rows handed on as soon as they are reduced, while the rest is drawn.
  std::function<void(int, int)> reduced;
  if (config.rows) reduced = [&](int first, int count) { config.rows->rowsFinal(picture, first, count); };
  auto finish = [&](const capture::PixelView& view) {
    if (cursor)
      drawCursor(*cursor, const_cast<std::uint8_t*>(view.data), view.stride, view.width, 0, view.height,
                 areaRect.origin());
    if (config.rows) config.rows->begin(picture);
    reduce(view, picture.pixels.data(), static_cast<std::size_t>(picture.stride), picture.width, picture.height, true,
           {}, reduced);
  };

  // Composed from scratch rather than read off the screen: what a window
  // left out covers is then what lies below it, and a compositor's own
  // drawing (which may still show the left-out window) plays no part. A
  // window that goes away meanwhile spoils the attempt, which is made again
  // from a fresh look at the windows.
  //
  // When the server draws into our shared memory, it draws in strips with a
  // round trip asked after each, and the reduction takes each strip as its
  // answer arrives, so that drawing and reducing overlap.
  ::Picture target = worker.canvasOf(area.width, area.height);
  // Only a picture of the display shows the wallpaper; one of an
  // application's windows has them on black.
  ::Picture wallpaper = wallpaperAsked ? worker.wallpaperOf(wallpaperPixmap) : None;
  const bool shared = worker.canvasShared;
  bool ok = false;
  for (int attempt = 0;; ++attempt) {
    XErrorTrap composing(d, XErrorTrap::End::noWait);
    // A quarter at a time: the server draws one while the reduction takes
    // the one before; more strips cost more round trips and wake-ups than
    // they win.
    const int strip = shared ? (area.height + 3) / 4 : area.height;
    std::vector<xcb_get_input_focus_cookie_t> drawn;
    {
      capture::Composition composition(d, target, area, filter, layers, wallpaper);
      for (int top = 0; top < area.height; top += strip) {
        composition.draw(top, std::min(area.height, top + strip));
        // Any request with an answer: the server draws in order.
        if (shared) drawn.push_back(xcb_get_input_focus(c));
      }
    }
    XFlush(d);
    // The server composes while the picture's memory is made ready.
    if (picture.pixels.empty()) picture = unsetPicture(config.width, config.height);
    if (!shared) {
      if (composing.sync() != 0 && attempt < 2) {
        layers = layersOf(d, areaRect);
        continue;
      }
      ok = worker.read(worker.canvas, rootDepth, rootVisual, {0, 0, area.width, area.height}, finish);
      break;
    }
    const capture::PixelView view{reinterpret_cast<const std::uint8_t*>(worker.canvasPixels.info.shmaddr), area.width,
                                  area.height, static_cast<std::size_t>(area.width) * 4};
    bool complete = true;
    int errors = 0;
    if (config.rows) config.rows->begin(picture);
    reduce(
        view, picture.pixels.data(), static_cast<std::size_t>(picture.stride), picture.width, picture.height, true,
        [&](const BandPool::Open& open) {
          for (std::size_t k = 0; k < drawn.size(); ++k) {
            int top = static_cast<int>(k) * strip, bottom = std::min(area.height, top + strip);
            xcb_generic_error_t* error = nullptr;
            void* answer = xcb_get_input_focus_reply(c, drawn[k], &error);
            complete = complete && answer && !error;
            std::free(answer);
            std::free(error);
            if (complete && cursor)
              drawCursor(*cursor, const_cast<std::uint8_t*>(view.data), view.stride, view.width, top, bottom,
                         areaRect.origin());
            // After a failure the rest is reduced only to be thrown away.
            open(complete ? bottom : area.height);
          }
          // The errors of the drawing came in before the last strip's
          // answer: handled now, without another round trip.
          XEventsQueued(d, QueuedAfterReading);
          errors = complete ? composing.error() : composing.sync();
        },
        reduced);
    if (errors != 0 && attempt < 2) {
      layers = layersOf(d, areaRect);
      continue;
    }
    ok = complete;
    break;
  }
  if (!ok) return CaptureFailure{composeFailed};
  return picture;
}

CaptureResult<Picture> X11ScreenCapture::captureWindow(Worker& worker, X11WindowServer& windows,
                                                       const ContentFilter& filter,
                                                       const CaptureConfiguration& config) {
  Display* d = worker.display;
  std::optional<Rect> bounds;
  for (const auto& w : windows.scan(true).windows)
    if (w.id == filter.windowID) bounds = w.bounds;
  if (!bounds) return CaptureFailure{noWindow};

  XErrorTrap trap(d);
  const Window client = filter.windowID;
  Window root = DefaultRootWindow(d), top = client;
  for (int depth = 0; depth < 8; ++depth) {
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, top, &rootReturn, &parent, &children, &count)) return CaptureFailure{noWindow};
    if (children) XFree(children);
    if (parent == root || parent == None) break;
    top = parent;
  }
  XWindowAttributes clientAttributes{}, topAttributes{};
  if (!XGetWindowAttributes(d, client, &clientAttributes) || !XGetWindowAttributes(d, top, &topAttributes) ||
      clientAttributes.map_state != IsViewable)
    return CaptureFailure{noWindow};

  // The client's own pixmap when it has alpha and its frame has none, so its
  // round corners stay clear; the top-level otherwise.
  bool clientAlpha = hasAlpha(d, clientAttributes.visual);
  bool useClient = client != top && clientAlpha && !hasAlpha(d, topAttributes.visual);
  const Window source = useClient ? client : top;
  const XWindowAttributes& a = useClient ? clientAttributes : topAttributes;
  bool redirectedHere = false;
  if (useClient) {
    XErrorTrap redirectTrap(d);
    XCompositeRedirectWindow(d, client, CompositeRedirectAutomatic);
    redirectedHere = redirectTrap.sync() == 0;
  }
  int sx = 0, sy = 0;
  Window child = None;
  XTranslateCoordinates(d, source, root, 0, 0, &sx, &sy, &child);
  // Pixmap coordinates start at the border's outer corner.
  capture::IntRect wanted = pixelsOf(*bounds);
  int ox = sx - a.border_width, oy = sy - a.border_width;
  capture::IntRect inside{std::max(wanted.x, ox), std::max(wanted.y, oy), 0, 0};
  inside.width = std::min(wanted.x + wanted.width, ox + a.width + 2 * a.border_width) - inside.x;
  inside.height = std::min(wanted.y + wanted.height, oy + a.height + 2 * a.border_width) - inside.y;

  Picture full = blankPicture(std::max(1, wanted.width), std::max(1, wanted.height));
  bool ok = false;
  if (inside.width > 0 && inside.height > 0) {
    Pixmap content = XCompositeNameWindowPixmap(d, source);
    ok = worker.read(content, a.depth, a.visual, {inside.x - ox, inside.y - oy, inside.width, inside.height},
                     [&](const capture::PixelView& view) {
                       int left = inside.x - wanted.x, upper = inside.y - wanted.y;
                       bool alpha = hasAlpha(d, a.visual);
                       for (int y = 0; y < view.height; ++y) {
                         std::uint8_t* dst = full.pixels.data() + static_cast<std::size_t>(upper + y) * full.stride +
                                             4 * static_cast<std::size_t>(left);
                         std::memcpy(dst, view.row(y), static_cast<std::size_t>(view.width) * 4);
                         if (!alpha)
                           for (int x = 0; x < view.width; ++x) dst[4 * x + 3] = 0xFF;
                       }
                     });
    XFreePixmap(d, content);
  }
  if (redirectedHere) XCompositeUnredirectWindow(d, client, CompositeRedirectAutomatic);
  trap.sync();
  if (!ok) return CaptureFailure{noWindow};
  if (config.showsCursor)
    if (capture::CursorImage cursor(XFixesGetCursorImage(d)); cursor)
      drawCursor(*cursor, full.pixels.data(), static_cast<std::size_t>(full.stride), full.width, 0, full.height,
                 Point{double(wanted.x), double(wanted.y)});
  // At the window's own size the picture is the one read.
  if (config.width == full.width && config.height == full.height) return full;
  return scaled(full, config.width, config.height);
}

Picture X11ScreenCapture::scaled(const Picture& source, int width, int height) {
  Picture out = blankPicture(std::max(0, width), std::max(0, height));
  if (width <= 0 || height <= 0 || source.width <= 0 || source.height <= 0) return out;
  reduce({source.pixels.data(), source.width, source.height, static_cast<std::size_t>(source.stride)},
         out.pixels.data(), static_cast<std::size_t>(out.stride), width, height);
  return out;
}

double X11ScreenCapture::pointPixelScale(const ContentFilter&) { return 1.0; }

Rect X11ScreenCapture::displayBounds(std::uint32_t displayID) {
  Display* d = context_.threadDisplay();
  if (!d) return {};
  for (const auto& m : monitorsOf(d))
    if (m.id == displayID) return m.bounds;
  return {};
}

std::uint32_t X11ScreenCapture::mainDisplayID() {
  Display* d = context_.threadDisplay();
  if (!d) return rootDisplayID;
  auto monitors = monitorsOf(d);
  for (const auto& m : monitors)
    if (m.primary) return m.id;
  return monitors.front().id;
}

bool X11ScreenCapture::preflightAccess() {
  Display* display = context_.threadDisplay();
  if (!display) return false;
  // The extension and the right to read the root window are the server's
  // and do not change while a connection lives (a server that goes away
  // takes the process with it), so each thread's connection asks once.
  thread_local std::vector<std::pair<Display*, bool>> answered;
  for (const auto& [asked, answer] : answered)
    if (asked == display) return answer;
  bool readable = [display] {
    int eventBase = 0, errorBase = 0;
    if (!XCompositeQueryExtension(display, &eventBase, &errorBase)) return false;
    int major = 0, minor = 2;
    if (!XCompositeQueryVersion(display, &major, &minor)) return false;
    XErrorTrap trap(display);
    XImage* pixel = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
    bool ok = pixel != nullptr && trap.sync() == 0;
    if (pixel) XDestroyImage(pixel);
    return ok;
  }();
  answered.emplace_back(display, readable);
  return readable;
}

}  // namespace vellora::x11
