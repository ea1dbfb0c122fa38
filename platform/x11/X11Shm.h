// Shared memory between the process and the X server (MIT-SHM), for
// pixels that would otherwise cross the socket. A segment belongs to one
// connection and is used on that connection's thread only.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstddef>

namespace vellora::x11::capture {

// A System V shared-memory segment attached on both sides.
struct Segment {
  XShmSegmentInfo info{};
  std::size_t size = 0;

  // At least `bytes` bytes, or false.
  bool reserve(Display* d, std::size_t bytes);
  void release(Display* d);
};

}  // namespace vellora::x11::capture
