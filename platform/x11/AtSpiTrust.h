// Whether the desktop lets the helper read and drive other applications: the
// accessibility switch is on (org.a11y.Status IsEnabled, or
// ScreenReaderEnabled, which the bus launcher only sets together with it) and
// the accessibility bus's registry answers. Every request asks, so the answer
// is kept rather than asked for: a thread of this class's own runs a private
// GLib main context that receives the launcher's PropertiesChanged, the
// launcher's and the registry's name owner changes, and updates the kept
// answer the moment one arrives. Whenever the kept answer is not known to be
// current (before the first signals are set up, after a bus connection
// closed, after the launcher or the registry left) a call asks the buses
// itself, as if nothing were kept, and the watch is set up again behind it.
// Safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/x11/X11Context.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace vellora::x11 {

class AtSpiTrust {
 public:
  explicit AtSpiTrust(X11Context& context);
  // Stops the watch thread, if one was started, and drops its subscriptions.
  ~AtSpiTrust();
  AtSpiTrust(const AtSpiTrust&) = delete;
  AtSpiTrust& operator=(const AtSpiTrust&) = delete;

  bool trusted();
  // When nothing current is kept, sends the questions now, so that the next
  // trusted() on this thread shortly after only collects the answers.
  void prepare();

  // The questions of one check, sent together.
  struct Questions;

 private:
  struct Watch;  // the state only the watch thread touches

  // The kept answer, when it is known to be current.
  std::optional<bool> kept();
  // Asks the watch thread to set up whatever of its watch is missing; at
  // most every retryInterval while it keeps failing.
  void revive();
  std::unique_ptr<Questions> ask();
  bool answer(std::unique_ptr<Questions> questions);

  // On the watch thread.
  void establish();
  void establishRegistry();
  void onStatusChanged(GVariant* parameters);
  void onLauncherOwnerChanged(GVariant* parameters);
  void onRegistryOwnerChanged(GVariant* parameters);

  X11Context& context_;

  std::mutex lock_;  // guards the fields down to `lastRevival_`
  // The connection the switch's signals come on, and the registry's.
  DBusConnectionRef session_, accessibility_;
  bool switchKnown_ = false;
  bool isEnabled_ = false, screenReaderEnabled_ = false;
  // The registry answered on `accessibility_` and has not changed owner since.
  bool registryAnswers_ = false;
  bool reviving_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastRevival_;

  std::once_flag started_;
  GMainContext* watchContext_ = nullptr;
  GMainLoop* watchLoop_ = nullptr;
  std::unique_ptr<Watch> watch_;
  std::thread thread_;
};

}  // namespace vellora::x11
