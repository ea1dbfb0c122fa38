// The capture thread's own state: its connection, whether it has asked for
// the top-level windows' pixmaps, the canvas a display picture is composed
// in, and shared memory for reading pictures back. Used on the capture
// thread only.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <functional>

#include "platform/x11/X11CaptureCompose.h"
#include "platform/x11/X11CaptureScale.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/x11/X11Shm.h"

namespace vellora::x11 {

struct X11ScreenCapture::Worker {
  Display* display = nullptr;
  bool redirected = false;
  bool shmAvailable = false;
  // Whether the server can draw into pixmaps whose pixels lie in our
  // shared memory, 32 bits a pixel, rows without padding.
  bool sharedPixmaps = false;
  capture::Segment readBack;
  // The picture is composed in here, kept while the area's size stays; in
  // the canvas segment when the server can draw there, so that its pixels
  // need no reading back.
  Pixmap canvas = None;
  ::Picture canvasPicture = None;
  int canvasWidth = 0, canvasHeight = 0;
  bool canvasShared = false;
  capture::Segment canvasPixels;
  // The root's wallpaper as a picture, kept while the root names the same
  // pixmap, so that making and checking it (a round trip) happens only when
  // the wallpaper changes. None when there is none or its id is stale.
  Pixmap wallpaperPixmap = None;
  ::Picture wallpaperPicture = None;

  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void release();
  void freeCanvas();
  ::Picture canvasOf(int width, int height);
  ::Picture wallpaperOf(Pixmap pixmap);
  void freeWallpaper();

  // Every top-level window then keeps its content in a pixmap of its own,
  // also where others cover it. Automatic: the server still draws the
  // screen; a compositor's own redirection is unaffected.
  bool redirect();

  // Whether pixmaps of `depth` keep 32 bits a pixel in rows of 4 x width
  // bytes.
  bool packedPixels(int depth);

  // Reads a rectangle of a drawable of depth 24 or 32 as 32-bit pixels and
  // hands it to `use` while the memory is valid.
  bool read(Drawable drawable, int depth, Visual* visual, capture::IntRect r,
            const std::function<void(const capture::PixelView&)>& use);
};

}  // namespace vellora::x11
