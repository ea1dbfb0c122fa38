#include "platform/x11/X11ScreenCapture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/x11/X11Context.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"

namespace vellora::x11 {

namespace {

const char* const unreachable = "the X server cannot be reached";
const char* const noDisplay = "the display is not available";
const char* const noWindow = "the window is not on screen";
const char* const emptySize = "the picture size is empty";
const char* const composeFailed = "the X server could not compose the picture";

// ---------------------------------------------------------------------------
// Area-averaging reduction.

// Premultiplied BGRA pixels borrowed from a picture or a shared-memory image.
struct PixelView {
  const std::uint8_t* data = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }
};

constexpr int weightBits = 14;
constexpr std::uint32_t weightOne = 1u << weightBits;

// For each output pixel along one axis: the first source pixel it covers and
// one weight per covered source pixel (its share of the output pixel's
// area), in fixed point summing to exactly weightOne.
struct Taps {
  int size = 0;  // taps per output pixel, padded with zero weights
  std::vector<int> first;
  std::vector<std::uint16_t> weight;

  Taps(int source, int output) : first(output) {
    const double ratio = static_cast<double>(source) / output;
    size = static_cast<int>(std::ceil(ratio)) + 1;
    weight.assign(static_cast<std::size_t>(output) * size, 0);
    for (int o = 0; o < output; ++o) {
      double a = o * ratio, b = std::min<double>((o + 1) * ratio, source);
      int i0 = std::min(static_cast<int>(a), source - 1);
      i0 = std::clamp(i0, 0, std::max(0, source - size));
      first[o] = i0;
      std::uint32_t sum = 0;
      int largest = 0;
      std::uint16_t* w = &weight[static_cast<std::size_t>(o) * size];
      for (int k = 0; k < size && i0 + k < source; ++k) {
        double cover = std::min(b, i0 + k + 1.0) - std::max(a, double(i0 + k));
        if (cover <= 0) continue;
        w[k] = static_cast<std::uint16_t>(std::lround(cover / (b - a) * weightOne));
        sum += w[k];
        if (w[k] > w[largest]) largest = k;
      }
      w[largest] = static_cast<std::uint16_t>(w[largest] + static_cast<int>(weightOne) - static_cast<int>(sum));
    }
  }
};

// Horizontal pass into 16-bit rows (values scaled by 64), then a vertical
// pass over a ring of the rows it needs; each source row is reduced once.
void reduce(const PixelView& source, std::uint8_t* out, std::size_t outStride, int width, int height) {
  if (width == source.width && height == source.height) {
    for (int y = 0; y < height; ++y)
      std::memcpy(out + y * outStride, source.row(y), static_cast<std::size_t>(width) * 4);
    return;
  }
  const Taps across(source.width, width), down(source.height, height);
  const std::size_t rowValues = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint16_t> ring(rowValues * down.size);
  int reducedUpTo = -1;
  auto reduceRow = [&](int y) {
    const std::uint8_t* in = source.row(y);
    std::uint16_t* dst = &ring[(y % down.size) * rowValues];
    for (int o = 0; o < width; ++o) {
      const std::uint8_t* p = in + static_cast<std::size_t>(across.first[o]) * 4;
      const std::uint16_t* w = &across.weight[static_cast<std::size_t>(o) * across.size];
      std::uint32_t b = 0, g = 0, r = 0, a = 0;
      for (int k = 0; k < across.size; ++k, p += 4) {
        b += w[k] * p[0];
        g += w[k] * p[1];
        r += w[k] * p[2];
        a += w[k] * p[3];
      }
      dst[4 * o + 0] = static_cast<std::uint16_t>((b + 128) >> 8);
      dst[4 * o + 1] = static_cast<std::uint16_t>((g + 128) >> 8);
      dst[4 * o + 2] = static_cast<std::uint16_t>((r + 128) >> 8);
      dst[4 * o + 3] = static_cast<std::uint16_t>((a + 128) >> 8);
    }
  };
  std::vector<std::uint32_t> sum(rowValues);
  for (int o = 0; o < height; ++o) {
    const int first = down.first[o];
    const std::uint16_t* w = &down.weight[static_cast<std::size_t>(o) * down.size];
    std::fill(sum.begin(), sum.end(), 0u);
    for (int k = 0; k < down.size; ++k) {
      if (w[k] == 0) continue;
      int y = first + k;
      while (reducedUpTo < y) reduceRow(++reducedUpTo);
      const std::uint16_t* src = &ring[(y % down.size) * rowValues];
      const std::uint32_t weight = w[k];
      for (std::size_t i = 0; i < rowValues; ++i) sum[i] += weight * src[i];
    }
    std::uint8_t* dst = out + o * outStride;
    for (std::size_t i = 0; i < rowValues; ++i) dst[i] = static_cast<std::uint8_t>((sum[i] + (1u << 19)) >> 20);
  }
}

Picture blankPicture(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.stride = width * 4;
  p.pixels.resize(static_cast<std::size_t>(p.stride) * height);
  return p;
}

void makeOpaque(Picture& p) {
  for (std::size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 0xFF;
}

// ---------------------------------------------------------------------------
// X helpers.

struct Monitor {
  std::uint32_t id = 0;
  bool primary = false;
  Rect bounds;
};

// RandR's monitors in its order; the root window when it reports none.
std::vector<Monitor> monitorsOf(Display* d) {
  std::vector<Monitor> out;
  Window root = DefaultRootWindow(d);
  int event = 0, error = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    for (int i = 0; monitors && i < count; ++i) {
      const auto& m = monitors[i];
      out.push_back({static_cast<std::uint32_t>(m.name), m.primary != 0,
                     Rect{double(m.x), double(m.y), double(m.width), double(m.height)}});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (out.empty()) {
    int screen = DefaultScreen(d);
    out.push_back({X11ScreenCapture::rootDisplayID, true,
                   Rect{0, 0, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen))}});
  }
  return out;
}

std::optional<unsigned long> cardinal(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 1, False, type, &actualType, &format, &count, &after, &data) == Success &&
      data && actualType == type && format == 32 && count == 1)
    out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

bool hasProperty(Display* d, Window w, Atom property) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool present = XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &actualType, &format, &count, &after,
                                    &data) == Success &&
                 actualType != None;
  if (data) XFree(data);
  return present;
}

pid_t serverPidOf(Display* d, Window w) {
  int event = 0, error = 0;
  if (!XResQueryExtension(d, &event, &error)) return 0;
  XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  pid_t pid = 0;
  if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(count, values);
  }
  return pid > 0 ? pid : 0;
}

// One top-level window (a child of the root) as it is drawn.
struct Layer {
  Window window = None;
  Window client = None;  // the application's window inside a manager's frame
  pid_t pid = 0;         // 0 when nobody can say
  Rect outer;            // border included, root coordinates
  int border = 0;
  Visual* visual = nullptr;
  int depth = 0;
};

struct Atoms {
  Atom wmState, netWmPid, rootPixmap;
  explicit Atoms(Display* d)
      : wmState(XInternAtom(d, "WM_STATE", False)),
        netWmPid(XInternAtom(d, "_NET_WM_PID", False)),
        rootPixmap(XInternAtom(d, "_XROOTPMAP_ID", False)) {}
};

// The client inside a top-level: the top-level itself when it carries
// WM_STATE or no manager frames it, else the first child (two levels deep
// at most) that does.
Window clientOf(Display* d, Window top, bool overrideRedirect, const Atoms& atoms) {
  if (overrideRedirect || hasProperty(d, top, atoms.wmState)) return top;
  std::vector<Window> level{top};
  for (int depth = 0; depth < 2; ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      Window rootReturn = None, parent = None, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d, w, &rootReturn, &parent, &children, &count)) continue;
      next.insert(next.end(), children, children + count);
      if (children) XFree(children);
    }
    for (Window w : next)
      if (hasProperty(d, w, atoms.wmState)) return w;
    level = std::move(next);
  }
  return top;
}

pid_t pidOf(Display* d, Window client, const Atoms& atoms) {
  if (auto pid = cardinal(d, client, atoms.netWmPid, XA_CARDINAL); pid && *pid > 0 && *pid < 0x7fffffff)
    return static_cast<pid_t>(*pid);
  return serverPidOf(d, client);
}

// The viewable top-level windows, bottom to top, that touch `area`.
std::vector<Layer> layersOf(Display* d, const Rect& area, const Atoms& atoms) {
  std::vector<Layer> out;
  Window root = DefaultRootWindow(d), rootReturn = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, root, &rootReturn, &parent, &children, &count)) return out;
  std::vector<Window> tops(children, children + count);
  if (children) XFree(children);
  for (Window w : tops) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
    Layer layer;
    layer.window = w;
    layer.border = a.border_width;
    layer.outer =
        Rect{double(a.x), double(a.y), double(a.width + 2 * a.border_width), double(a.height + 2 * a.border_width)};
    if (layer.outer.intersected(area).isEmpty()) continue;
    layer.visual = a.visual;
    layer.depth = a.depth;
    layer.client = clientOf(d, w, a.override_redirect, atoms);
    layer.pid = pidOf(d, layer.client, atoms);
    out.push_back(layer);
  }
  return out;
}

bool drawnBy(const ContentFilter& filter, pid_t pid) {
  bool listed =
      pid > 0 && std::find(filter.applications.begin(), filter.applications.end(), pid) != filter.applications.end();
  return filter.kind == ContentFilter::Kind::includingApplications ? listed : !listed;
}

bool hasAlpha(Display* d, Visual* visual) {
  XRenderPictFormat* format = visual ? XRenderFindVisualFormat(d, visual) : nullptr;
  return format && format->type == PictTypeDirect && format->direct.alphaMask != 0;
}

// Draws the pointer's image where the server says it is, over opaque
// pixels whose top-left corner lies at `origin` in root coordinates.
void drawCursor(Display* d, std::uint8_t* pixels, std::size_t stride, int width, int height, Point origin) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (!cursor) return;
  int left = cursor->x - cursor->xhot - static_cast<int>(origin.x);
  int top = cursor->y - cursor->yhot - static_cast<int>(origin.y);
  for (int y = 0; y < cursor->height; ++y) {
    int py = top + y;
    if (py < 0 || py >= height) continue;
    for (int x = 0; x < cursor->width; ++x) {
      int px = left + x;
      if (px < 0 || px >= width) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      auto argb = static_cast<std::uint32_t>(cursor->pixels[y * cursor->width + x]);
      std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = pixels + static_cast<std::size_t>(py) * stride + 4 * px;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t s = (argb >> (8 * c)) & 0xFF;
        p[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (p[c] * (255 - alpha) + 127) / 255));
      }
    }
  }
  XFree(cursor);
}

struct IntRect {
  int x = 0, y = 0, width = 0, height = 0;
};

IntRect pixelsOf(const Rect& r) {
  int x0 = static_cast<int>(std::lround(r.minX())), y0 = static_cast<int>(std::lround(r.minY()));
  int x1 = static_cast<int>(std::lround(r.maxX())), y1 = static_cast<int>(std::lround(r.maxY()));
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

}  // namespace

// ---------------------------------------------------------------------------
// The capture thread's own state: its connection, whether it has asked for
// the top-level windows' pixmaps, and a shared-memory segment for reading
// pictures back.

struct X11ScreenCapture::Worker {
  Display* display = nullptr;
  bool redirected = false;
  bool shmAvailable = false;
  XShmSegmentInfo shm{};
  std::size_t shmSize = 0;

  ~Worker() { releaseShm(); }

  void releaseShm() {
    if (!shmSize) return;
    XShmDetach(display, &shm);
    XSync(display, False);
    shmdt(shm.shmaddr);
    shm = {};
    shmSize = 0;
  }

  // Every top-level window then keeps its content in a pixmap of its own,
  // also where others cover it. Automatic: the server still draws the
  // screen; a compositor's own redirection is unaffected.
  bool redirect() {
    if (redirected) return true;
    XErrorTrap trap(display);
    XCompositeRedirectSubwindows(display, DefaultRootWindow(display), CompositeRedirectAutomatic);
    redirected = trap.sync() == 0;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shmAvailable = XShmQueryVersion(display, &major, &minor, &pixmaps);
    return redirected;
  }

  // A segment of at least `size` bytes attached on both sides, or false.
  bool ensureShm(std::size_t size) {
    if (!shmAvailable) return false;
    if (shmSize >= size) return true;
    releaseShm();
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return shmAvailable = false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return shmAvailable = false;
    }
    shm.shmid = id;
    shm.shmaddr = static_cast<char*>(address);
    shm.readOnly = False;
    XErrorTrap trap(display);
    XShmAttach(display, &shm);
    bool attached = trap.sync() == 0;
    // Gone as soon as both sides detach, also if the process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(address);
      shm = {};
      return shmAvailable = false;
    }
    shmSize = size;
    return true;
  }

  // Reads a rectangle of a drawable of depth 24 or 32 as 32-bit pixels and
  // hands it to `use` while the memory is valid.
  bool read(Drawable drawable, int depth, Visual* visual, IntRect r, const std::function<void(const PixelView&)>& use) {
    XErrorTrap trap(display);
    std::size_t stride = static_cast<std::size_t>(r.width) * 4;
    if (ensureShm(stride * r.height)) {
      XImage* image = XShmCreateImage(display, visual, depth, ZPixmap, shm.shmaddr, &shm, r.width, r.height);
      if (image) {
        bool ok = XShmGetImage(display, drawable, image, r.x, r.y, AllPlanes) && trap.sync() == 0 &&
                  image->bits_per_pixel == 32;
        if (ok)
          use({reinterpret_cast<const std::uint8_t*>(image->data), r.width, r.height,
               static_cast<std::size_t>(image->bytes_per_line)});
        image->data = nullptr;
        XDestroyImage(image);
        if (ok) return true;
      }
    }
    XImage* image = XGetImage(display, drawable, r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    bool ok = image && trap.sync() == 0 && image->bits_per_pixel == 32;
    if (ok)
      use({reinterpret_cast<const std::uint8_t*>(image->data), r.width, r.height,
           static_cast<std::size_t>(image->bytes_per_line)});
    if (image) XDestroyImage(image);
    return ok;
  }
};

X11ScreenCapture::X11ScreenCapture(X11Context& context)
    : context_(context),
      windows_(std::make_unique<X11WindowServer>(context)),
      workspace_(std::make_unique<X11Workspace>(context)) {}

X11ScreenCapture::~X11ScreenCapture() {
  {
    std::scoped_lock hold(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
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
      ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    worker.display = context_.threadDisplay();
    job(worker);
  }
  if (worker.display) worker.releaseShm();
}

void X11ScreenCapture::shareableContent(std::function<void(CaptureResult<ShareableContent>)> done) {
  post([this, done = std::move(done)](Worker& worker) {
    if (!worker.display) return done(CaptureFailure{unreachable});
    X11WindowScan scan = windows_->scan(true);
    if (!scan.connected) return done(CaptureFailure{unreachable});
    ShareableContent content;
    for (const auto& m : monitorsOf(worker.display)) content.displays.push_back({m.id});
    std::set<pid_t> named;
    for (const auto& app : workspace_->runningApplications()) {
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
    done(std::move(content));
  });
}

void X11ScreenCapture::captureImage(const ContentFilter& filter, const CaptureConfiguration& config,
                                    std::function<void(CaptureResult<Picture>)> done) {
  post([this, filter, config, done = std::move(done)](Worker& worker) {
    if (!worker.display) return done(CaptureFailure{unreachable});
    if (config.width <= 0 || config.height <= 0) return done(CaptureFailure{emptySize});
    if (!worker.redirect()) return done(CaptureFailure{"the X server offers no window pixmaps"});
    if (filter.kind == ContentFilter::Kind::singleWindow) return done(captureWindow(worker, *windows_, filter, config));
    done(captureDisplay(worker, filter, config));
  });
}

CaptureResult<Picture> X11ScreenCapture::captureDisplay(Worker& worker, const ContentFilter& filter,
                                                        const CaptureConfiguration& config) {
  Display* d = worker.display;
  std::optional<Rect> bounds;
  for (const auto& m : monitorsOf(d))
    if (m.id == filter.displayID) bounds = m.bounds;
  if (!bounds) return CaptureFailure{noDisplay};
  Rect wanted = *bounds;
  if (config.sourceRect)
    wanted = Rect{bounds->x + config.sourceRect->x, bounds->y + config.sourceRect->y, config.sourceRect->width,
                  config.sourceRect->height};
  const int screen = DefaultScreen(d);
  const Rect rootArea{0, 0, double(DisplayWidth(d, screen)), double(DisplayHeight(d, screen))};
  IntRect area = pixelsOf(wanted.intersected(rootArea));
  if (area.width <= 0 || area.height <= 0) return CaptureFailure{noDisplay};
  const Rect areaRect{double(area.x), double(area.y), double(area.width), double(area.height)};

  const Atoms atoms(d);
  Window root = DefaultRootWindow(d);
  Visual* rootVisual = DefaultVisual(d, screen);
  const int rootDepth = DefaultDepth(d, screen);
  XErrorTrap trap(d);
  std::vector<Layer> layers = layersOf(d, areaRect, atoms);

  Picture picture = blankPicture(config.width, config.height);
  auto finish = [&](const PixelView& view) {
    if (config.showsCursor)
      drawCursor(d, const_cast<std::uint8_t*>(view.data), view.stride, view.width, view.height, areaRect.origin());
    reduce(view, picture.pixels.data(), static_cast<std::size_t>(picture.stride), picture.width, picture.height);
  };

  // Composed from scratch rather than read off the screen: what a window
  // left out covers is then what lies below it, and a compositor's own
  // drawing (which may still show the left-out window) plays no part.
  Pixmap canvas = XCreatePixmap(d, root, area.width, area.height, rootDepth);
  XRenderPictFormat* canvasFormat = XRenderFindVisualFormat(d, rootVisual);
  ::Picture target = XRenderCreatePicture(d, canvas, canvasFormat, 0, nullptr);
  XRenderColor black{0, 0, 0, 0xFFFF};
  XRenderFillRectangle(d, PictOpSrc, target, &black, 0, 0, area.width, area.height);
  if (filter.kind == ContentFilter::Kind::excludingApplications) {
    if (auto wallpaper = cardinal(d, root, atoms.rootPixmap, XA_PIXMAP); wallpaper && *wallpaper) {
      XErrorTrap wallpaperTrap(d);
      ::Picture source = XRenderCreatePicture(d, *wallpaper, canvasFormat, 0, nullptr);
      XRenderComposite(d, PictOpSrc, source, None, target, area.x, area.y, 0, 0, 0, 0, area.width, area.height);
      XRenderFreePicture(d, source);
      wallpaperTrap.sync();  // a stale wallpaper id leaves the black
    }
  }
  for (const auto& l : layers) {
    if (!drawnBy(filter, l.pid)) continue;
    XRenderPictFormat* format = XRenderFindVisualFormat(d, l.visual);
    if (!format) continue;
    Pixmap content = XCompositeNameWindowPixmap(d, l.window);
    ::Picture source = XRenderCreatePicture(d, content, format, 0, nullptr);
    // A shaped window covers only its shape.
    int dx = static_cast<int>(l.outer.x) - area.x, dy = static_cast<int>(l.outer.y) - area.y;
    XserverRegion shape = XFixesCreateRegionFromWindow(d, l.window, WindowRegionBounding);
    XFixesSetPictureClipRegion(d, target, dx + l.border, dy + l.border, shape);
    XRenderComposite(d, hasAlpha(d, l.visual) ? PictOpOver : PictOpSrc, source, None, target, 0, 0, 0, 0, dx, dy,
                     static_cast<unsigned>(l.outer.width), static_cast<unsigned>(l.outer.height));
    XFixesSetPictureClipRegion(d, target, 0, 0, None);
    XFixesDestroyRegion(d, shape);
    XRenderFreePicture(d, source);
    XFreePixmap(d, content);
  }
  bool ok = worker.read(canvas, rootDepth, rootVisual, {0, 0, area.width, area.height}, finish);
  XRenderFreePicture(d, target);
  XFreePixmap(d, canvas);
  if (!ok) return CaptureFailure{composeFailed};
  makeOpaque(picture);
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
  IntRect wanted = pixelsOf(*bounds);
  int ox = sx - a.border_width, oy = sy - a.border_width;
  IntRect inside{std::max(wanted.x, ox), std::max(wanted.y, oy), 0, 0};
  inside.width = std::min(wanted.x + wanted.width, ox + a.width + 2 * a.border_width) - inside.x;
  inside.height = std::min(wanted.y + wanted.height, oy + a.height + 2 * a.border_width) - inside.y;

  Picture full = blankPicture(std::max(1, wanted.width), std::max(1, wanted.height));
  bool ok = false;
  if (inside.width > 0 && inside.height > 0) {
    Pixmap content = XCompositeNameWindowPixmap(d, source);
    ok = worker.read(content, a.depth, a.visual, {inside.x - ox, inside.y - oy, inside.width, inside.height},
                     [&](const PixelView& view) {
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
    drawCursor(d, full.pixels.data(), static_cast<std::size_t>(full.stride), full.width, full.height,
               Point{double(wanted.x), double(wanted.y)});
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
  int eventBase = 0, errorBase = 0;
  if (!XCompositeQueryExtension(display, &eventBase, &errorBase)) return false;
  int major = 0, minor = 2;
  if (!XCompositeQueryVersion(display, &major, &minor)) return false;
  XErrorTrap trap(display);
  XImage* pixel = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  bool readable = pixel != nullptr && trap.sync() == 0;
  if (pixel) XDestroyImage(pixel);
  return readable;
}

}  // namespace vellora::x11
