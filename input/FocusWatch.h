// The focus watch: per turn and application, the window the bot last worked
// in, so that keys never go to a window it has not seen. Owns its entries
// under one lock that is never held across an accessibility query; safe from
// any thread. Held in a shared_ptr: the deferred settling task holds it
// weakly. check() fails with HelperError "target-changed".
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apps/ResolvedApp.h"
#include "platform/Accessibility.h"
#include "platform/MainLoop.h"

namespace vellora {

class FocusWatch : public std::enable_shared_from_this<FocusWatch> {
 public:
  // Reading the focus gives up on an application after this long.
  static constexpr double focusTimeout = 1.0;
  // After an action the focused window may change freely for this long.
  static constexpr double settling = 1.0;

  struct Focus {
    enum class Kind { window, noWindow, unreadable };
    Kind kind = Kind::unreadable;
    Element window;  // set for Kind::window only
  };

  static std::shared_ptr<FocusWatch> create(Accessibility& accessibility, MainLoop& loop, Clock& clock);
  FocusWatch(const FocusWatch&) = delete;
  FocusWatch& operator=(const FocusWatch&) = delete;

  // The bot has just seen this application (its screenshot or its tree).
  void looked(const std::string& turn, pid_t pid);
  // The bot has just seen the whole screen: every application the turn
  // already knows is re-recorded; no new one is added.
  void lookedAtScreen(const std::string& turn);
  // Input reached the application: the window may settle anew for a second.
  void acted(const std::string& turn, pid_t pid);
  // Before key input: refuses when the focus moved to another window of the
  // application after it settled, or (needsWindow) when no window can take
  // keys. An unreadable focus never refuses.
  void check(const std::string& turn, const ResolvedApp& app, bool needsWindow);
  void forget(const std::string& turn);

  Focus focus(pid_t pid);

  // For tests and diagnostics: the remembered window, if any.
  std::optional<Element> remembered(const std::string& turn, pid_t pid);
  bool hasEntry(const std::string& turn, pid_t pid);

 private:
  FocusWatch(Accessibility& accessibility, MainLoop& loop, Clock& clock);

  using Key = std::pair<std::string, pid_t>;
  struct Entry {
    Element window;  // empty: none recorded
    double settlesAt = 0;
  };
  static constexpr double distantPast = -1e300;

  Element focusedWindowOrNone(pid_t pid);
  std::string title(const Element& window);

  Accessibility& accessibility_;
  MainLoop& loop_;
  Clock& clock_;

  std::mutex lock_;
  std::map<Key, Entry> entries_;
};

}  // namespace vellora
