// Synthetic input: events are plain values posted to the system as if from
// the hardware. Every event the helper posts carries the own-event marker.
// post() is called from the server thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Geometry.h"

namespace vellora {

namespace mouse {
inline constexpr int leftDown = 1;
inline constexpr int leftUp = 2;
inline constexpr int rightDown = 3;
inline constexpr int rightUp = 4;
inline constexpr int moved = 5;
inline constexpr int leftButton = 0;
inline constexpr int rightButton = 1;
}  // namespace mouse

namespace eventflag {
inline constexpr std::uint64_t command = 0x00100000;
inline constexpr std::uint64_t shift = 0x00020000;
inline constexpr std::uint64_t control = 0x00040000;
inline constexpr std::uint64_t option = 0x00080000;
inline constexpr std::uint64_t secondaryFn = 0x00800000;
}  // namespace eventflag

struct SyntheticEvent {
  enum class Kind { mouse, key, scroll };
  Kind kind = Kind::mouse;
  // mouse: one of mouse::*; point and button apply.
  int mouseType = mouse::moved;
  Point point;
  int button = mouse::leftButton;
  std::int64_t clickState = 0;
  // key: virtual key code and direction; unicode, when not empty, is the
  // text the event types whatever the key code.
  std::uint16_t keyCode = 0;
  bool keyDown = true;
  std::u16string unicode;
  // scroll, in pixels: wheel1 vertical, wheel2 horizontal.
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::uint64_t flags = 0;
  std::int64_t userData = 0;
};

// What became of the text of one text event.
struct TextPosted {
  // UTF-16 units from the start of the text whose keys went out, each
  // meaning what it was typed as: the text up to there arrives as typed
  // once the application reads it.
  std::size_t units = 0;
  // Set when the rest was held back because the application the keys go to
  // did not answer in time: typing on would have changed the keyboard under
  // keys it had not read yet.
  bool notAnswering = false;
};

class Events {
 public:
  virtual ~Events() = default;
  virtual void post(const SyntheticEvent& event) = 0;
  // Types the text of a text event (key code 0, `unicode` set): its key-down
  // and key-up. Every unit goes out unless the backend has to wait for the
  // application to read what it sent before and the application does not
  // answer; then it stops at the first character it could not type exactly.
  virtual TextPosted postText(const SyntheticEvent& down) {
    post(down);
    SyntheticEvent up = down;
    up.keyDown = false;
    post(up);
    return TextPosted{down.unicode.size(), false};
  }
  // Whether the backend paces text events itself, waiting for the receiving
  // application exactly where it needs to catch up; otherwise typing pauses
  // a fixed while after each text event.
  virtual bool pacesText() const { return false; }
  // The typing of one text is over (done, or stopped part-way): the backend
  // puts back whatever it changed to type it, once the text has arrived.
  virtual void textEnded() {}
};

}  // namespace vellora
