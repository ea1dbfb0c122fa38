// Runs this process's GLib main loop until a condition holds or the time is
// up, for desktop tests whose panels and timers live on it. Wakes every
// 10 ms, so a condition that no event changes is still looked at.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace vellora::desktop {

inline bool pumpUntil(const std::function<bool()>& condition, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  guint wake = g_timeout_add(
      10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!condition() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  return condition();
}

}  // namespace vellora::desktop
