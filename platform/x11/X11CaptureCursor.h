// The pointer drawn into a captured picture, from the image and position
// XFixes reports. Pure pixel work once the image is read; any thread.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ScreenCapture.h"

namespace vellora::x11::capture {

// The pointer's image and where it is, as the server says.
struct CursorFree {
  void operator()(XFixesCursorImage* image) const {
    if (image) XFree(image);
  }
};
using CursorImage = std::unique_ptr<XFixesCursorImage, CursorFree>;

// Draws the pointer into rows [from, to) of opaque pixels whose top-left
// corner lies at `origin` in root coordinates.
void drawCursor(const XFixesCursorImage& cursor, std::uint8_t* pixels, std::size_t stride, int width, int from, int to,
                Point origin);

}  // namespace vellora::x11::capture
