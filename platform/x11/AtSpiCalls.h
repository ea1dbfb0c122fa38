// D-Bus method calls to accessibility objects over one GDBus connection:
// one at a time, or many sent at once and collected together, so a batch
// costs about one round trip and never more than the timeout however many
// calls it holds or how the application answers. Uses its own GLib main
// context (never the default one GTK runs), so it works on any thread; one
// Pipeline belongs to the thread that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GError GError;
typedef struct _GMainContext GMainContext;
typedef struct _GCancellable GCancellable;
typedef struct _GVariantType GVariantType;

namespace vellora::x11 {

struct VariantUnref {
  void operator()(GVariant* v) const;
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

// How a call ended.
enum class CallResult { ok, timedOut, failed };

struct Reply {
  CallResult result = CallResult::failed;
  VariantRef value;  // the reply tuple when ok
  // Failed because the object has no such method (or interface, or is
  // gone): asking again would fail the same way.
  bool noSuchMethod = false;
  explicit operator bool() const { return result == CallResult::ok; }
};

// Names and limits every part of the backend that speaks AT-SPI uses.
namespace atspi {
inline constexpr const char* registryService = "org.a11y.atspi.Registry";
inline constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr std::uint32_t screenCoordinates = 0;  // ATSPI_COORD_TYPE_SCREEN
// Connecting, and the backend's own calls: a desktop whose bus hangs must
// not hold the caller for long.
inline constexpr double busTimeoutSeconds = 1.0;
inline constexpr int callTimeoutMilliseconds = 1000;
}  // namespace atspi

struct Call {
  std::string service;
  std::string path;
  const char* interface;
  const char* method;
  GVariant* parameters = nullptr;   // floating or owned; consumed
  const char* replyType = nullptr;  // checked when given
};

// Time this process has spent waiting for accessibility replies, and the
// calls sent, since it started; for measuring, never for decisions.
struct CallStats {
  std::uint64_t waitedNanoseconds = 0;
  std::uint64_t calls = 0;
};
CallStats callStats();
// For other ways of sending calls: counted into callStats.
void noteCallSent();
void noteWaited(std::uint64_t nanoseconds);
// Adds the time from its making to its end to the waiting total.
class WaitClock {
 public:
  WaitClock();
  ~WaitClock();
  WaitClock(const WaitClock&) = delete;
  WaitClock& operator=(const WaitClock&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// A finished call's reply from what GDBus handed its callback: the value,
// or how it failed (timed out, a method the object does not have). Takes
// both.
Reply replyOf(GVariant* value, GError* error);

// One call, waiting at most timeoutMs.
// `mayStart`: the bus may start the service to answer (calls never do
// otherwise).
Reply callSync(GDBusConnection* bus, Call call, int timeoutMs, bool mayStart = false);

class Pipeline {
 public:
  Pipeline(GDBusConnection* bus, int timeoutMs);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Sends the call now; its reply is collected by wait(). Returns its index.
  // Once a call of this pipeline has timed out, later ones fail at once.
  std::size_t add(Call call);
  // Waits until every call sent so far has its reply or has timed out.
  void wait();
  Reply& reply(std::size_t index) { return replies_[index]->reply; }
  std::size_t size() const { return replies_.size(); }

 private:
  struct Slot {
    Pipeline* owner;
    Reply reply;
  };
  static void finished(void* source, void* result, void* slot);

  GDBusConnection* bus_;
  int timeoutMs_;
  GMainContext* context_;
  GCancellable* cancel_;
  std::vector<std::unique_ptr<Slot>> replies_;
  std::size_t pending_ = 0;
  bool stalled_ = false;  // a call timed out: later ones are not sent
  static constexpr std::size_t maxInFlight = 1024;
};

}  // namespace vellora::x11
