#include "platform/x11/X11CaptureCursor.h"

#include <algorithm>

namespace vellora::x11::capture {

void drawCursor(const XFixesCursorImage& cursor, std::uint8_t* pixels, std::size_t stride, int width, int from, int to,
                Point origin) {
  int left = cursor.x - cursor.xhot - static_cast<int>(origin.x);
  int top = cursor.y - cursor.yhot - static_cast<int>(origin.y);
  for (int y = std::max(0, from - top); y < cursor.height; ++y) {
    int py = top + y;
    if (py >= to) break;
    for (int x = 0; x < cursor.width; ++x) {
      int px = left + x;
      if (px < 0 || px >= width) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      auto argb = static_cast<std::uint32_t>(cursor.pixels[y * cursor.width + x]);
      std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = pixels + static_cast<std::size_t>(py) * stride + 4 * px;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t s = (argb >> (8 * c)) & 0xFF;
        p[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + (p[c] * (255 - alpha) + 127) / 255));
      }
    }
  }
}

}  // namespace vellora::x11::capture
