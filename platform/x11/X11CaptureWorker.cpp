#include "platform/x11/X11CaptureWorker.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

X11ScreenCapture::Worker::~Worker() { release(); }

void X11ScreenCapture::Worker::release() {
  freeCanvas();
  freeWallpaper();
  readBack.release(display);
  canvasPixels.release(display);
}

void X11ScreenCapture::Worker::freeCanvas() {
  if (canvasPicture != None) XRenderFreePicture(display, canvasPicture);
  if (canvas != None) XFreePixmap(display, canvas);
  canvasPicture = None, canvas = None, canvasShared = false;
}

::Picture X11ScreenCapture::Worker::canvasOf(int width, int height) {
  if (canvas != None && canvasWidth == width && canvasHeight == height) return canvasPicture;
  freeCanvas();
  const int screen = DefaultScreen(display);
  const int depth = DefaultDepth(display, screen);
  if (sharedPixmaps && canvasPixels.reserve(display, static_cast<std::size_t>(width) * 4 * height)) {
    XErrorTrap trap(display);
    Pixmap shared = XShmCreatePixmap(display, DefaultRootWindow(display), canvasPixels.info.shmaddr, &canvasPixels.info,
                                     width, height, depth);
    if (trap.sync() == 0) {
      canvas = shared, canvasShared = true;
    } else {
      sharedPixmaps = false;
      canvasPixels.release(display);
    }
  }
  if (canvas == None) canvas = XCreatePixmap(display, DefaultRootWindow(display), width, height, depth);
  canvasPicture = XRenderCreatePicture(display, canvas,
                                       XRenderFindVisualFormat(display, DefaultVisual(display, screen)), 0, nullptr);
  canvasWidth = width, canvasHeight = height;
  return canvasPicture;
}

::Picture X11ScreenCapture::Worker::wallpaperOf(Pixmap pixmap) {
  if (pixmap == wallpaperPixmap) return wallpaperPicture;
  freeWallpaper();
  if (pixmap == None) return None;
  // Our picture keeps the pixmap alive in the server should its owner free
  // it; a new wallpaper comes with a new id on the root.
  XErrorTrap trap(display, XErrorTrap::End::noWait);
  ::Picture made = XRenderCreatePicture(
      display, pixmap, XRenderFindVisualFormat(display, DefaultVisual(display, DefaultScreen(display))), 0, nullptr);
  if (trap.sync() != 0) {
    // A stale id leaves black, and is not tried again while the root names it.
    XRenderFreePicture(display, made);
    trap.sync();
    made = None;
  }
  wallpaperPixmap = pixmap, wallpaperPicture = made;
  return made;
}

void X11ScreenCapture::Worker::freeWallpaper() {
  if (wallpaperPicture != None) XRenderFreePicture(display, wallpaperPicture);
  wallpaperPixmap = None, wallpaperPicture = None;
}

bool X11ScreenCapture::Worker::redirect() {
  if (redirected) return true;
  XErrorTrap trap(display);
  XCompositeRedirectSubwindows(display, DefaultRootWindow(display), CompositeRedirectAutomatic);
  redirected = trap.sync() == 0;
  int major = 0, minor = 0;
  Bool pixmaps = False;
  shmAvailable = XShmQueryVersion(display, &major, &minor, &pixmaps);
  sharedPixmaps = shmAvailable && pixmaps && XShmPixmapFormat(display) == ZPixmap &&
                  packedPixels(DefaultDepth(display, DefaultScreen(display)));
  return redirected;
}

bool X11ScreenCapture::Worker::packedPixels(int depth) {
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool packed = false;
  for (int i = 0; i < count; ++i)
    if (formats[i].depth == depth) packed = formats[i].bits_per_pixel == 32 && formats[i].scanline_pad == 32;
  if (formats) XFree(formats);
  return packed;
}

bool X11ScreenCapture::Worker::read(Drawable drawable, int depth, Visual* visual, capture::IntRect r,
                                    const std::function<void(const capture::PixelView&)>& use) {
  XErrorTrap trap(display);
  std::size_t stride = static_cast<std::size_t>(r.width) * 4;
  if (shmAvailable && !readBack.reserve(display, stride * r.height)) shmAvailable = false;
  if (shmAvailable) {
    XShmSegmentInfo& shm = readBack.info;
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

}  // namespace vellora::x11
