// The value every event the helper posts carries in its source-user-data
// field, so the Escape watcher can tell the bot's own Escape presses from the
// person's. One constant, the same everywhere; the ASCII of "Vellora!".
#pragma once

#include <cstdint>

namespace vellora {

inline constexpr std::int64_t ownEventMarker = 0x56656C6C6F726121;

}  // namespace vellora
