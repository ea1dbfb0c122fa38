// What one input request acts on: built once per request by the session and
// passed to every delivery check. A plain value; isStopped is asked afresh
// before every event and may be called from the request thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/ResolvedApp.h"
#include "input/FocusWatch.h"

namespace vellora {

struct InputTarget {
  std::string turn;
  ResolvedApp app;
  // The window-server number of the window the request named.
  std::optional<std::uint32_t> window;
  std::shared_ptr<FocusWatch> focus;
  // True once the person stopped this turn, and when the session is gone.
  std::function<bool()> isStopped;
};

}  // namespace vellora
