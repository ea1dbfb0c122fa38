// Delivery of synthetic input behind target checks: before every event the
// input must be about to land in the granted application (and window), never
// in the host's own windows. Stateless functions over the platform; they run
// on the request thread only (they sleep and wait). Failures are HelperError.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/InputTarget.h"
#include "platform/Events.h"
#include "platform/Geometry.h"
#include "platform/Platform.h"

namespace vellora::Input {

inline constexpr std::size_t chunkUnits = 16;
inline constexpr double chunkPause = 0.01;
inline constexpr double returnPause = 0.15;
inline constexpr double frontWait = 1.5;
inline constexpr double frontPoll = 0.05;

inline constexpr const char* accessibilityMissing = "Accessibility is not allowed for Vellora Computer Use";
// After the app's name: typing stopped because the app did not read what
// was sent before it in time.
inline constexpr const char* notRespondingSuffix = " is not responding, so typing stopped.";

// The platform, and the one hop to the main thread the checks make: asking
// the overlay's pill to let a click at a point through. letClickThrough
// returns once the pill has applied it (and the pause after it is over); it
// may be empty (no overlay).
struct Delivery {
  Platform& platform;
  std::function<void(Point)> letClickThrough;
};

// What a check asks beyond the turn not being stopped: the app in front
// and, when no point decides, a window of it that takes the keys (a menu
// command needs none).
struct Needs {
  bool front = true;
  bool window = true;
};

// Checks, in a fixed order, that input may go to the target now. `at` is the
// point of a click or scroll in global points; without one the focus watch
// decides (`needs.window` is passed on to it).
void checkTarget(const Delivery& delivery, const InputTarget& target, std::optional<Point> at, Needs needs = {});

// Makes the application frontmost and raises the named window, waiting up
// to 1.5 s; fails only when the Accessibility permission is missing.
void bringToFront(const Delivery& delivery, const InputTarget& target);

// Brings the target to the front and types the text; a failure part-way says
// how many characters went out. Typing also stops, failing with "failed",
// when the platform holds the rest back because the app does not answer.
void type(const Delivery& delivery, const std::string& text, const InputTarget& target);
// The typing loop: lines split at "\n", chunks checked and posted one by one,
// Return between lines. Adds to `typed` the characters posted whole. After
// each chunk it pauses 0.01 s unless the platform paces typing itself.
void typeLines(const Delivery& delivery, const std::string& text, const InputTarget& target, std::size_t& typed);

// One line cut into typing chunks of at most 16 UTF-16 units, never inside
// a user-perceived character (one longer than 16 units is a chunk alone).
std::vector<std::u16string> chunks(std::string_view line);

// The accessibility element of a window-server window, matched by frame.
std::optional<Element> axWindow(Platform& platform, pid_t pid, std::uint32_t number);

// User-perceived characters of UTF-8 text, and of UTF-16 units (invalid
// sequences repaired).
std::size_t characterCount(std::string_view utf8);
std::size_t characterCount(std::u16string_view utf16);

// Posts one event carrying ownEventMarker; flags travel as given.
void post(Events& events, SyntheticEvent event);

}  // namespace vellora::Input
