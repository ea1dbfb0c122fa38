#include "platform/x11/AtSpiCalls.h"

#include <gio/gio.h>

#include <atomic>
#include <chrono>

namespace vellora::x11 {

void VariantUnref::operator()(GVariant* v) const {
  if (v) g_variant_unref(v);
}

namespace {

std::atomic<std::uint64_t> waited{0};
std::atomic<std::uint64_t> sent{0};

}  // namespace

CallStats callStats() { return {waited.load(), sent.load()}; }
void noteCallSent() { ++sent; }
void noteWaited(std::uint64_t nanoseconds) { waited += nanoseconds; }

WaitClock::WaitClock() : start_(std::chrono::steady_clock::now()) {}

WaitClock::~WaitClock() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  waited += static_cast<std::uint64_t>(ns.count());
}

Reply replyOf(GVariant* value, GError* error) {
  Reply r;
  if (value) {
    r.result = CallResult::ok;
    r.value.reset(value);
  } else {
    r.result =
        (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) ? CallResult::timedOut : CallResult::failed;
    r.noSuchMethod = error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
  }
  if (error) g_error_free(error);
  return r;
}

Reply callSync(GDBusConnection* bus, Call call, int timeoutMs, bool mayStart) {
  if (!bus || call.service.empty()) {
    if (call.parameters) g_variant_unref(g_variant_ref_sink(call.parameters));
    return {};
  }
  ++sent;
  WaitClock clock;
  GError* error = nullptr;
  GVariant* value = g_dbus_connection_call_sync(
      bus, call.service.c_str(), call.path.c_str(), call.interface, call.method, call.parameters,
      call.replyType ? G_VARIANT_TYPE(call.replyType) : nullptr,
      mayStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &error);
  return replyOf(value, error);
}

Pipeline::Pipeline(GDBusConnection* bus, int timeoutMs)
    : bus_(bus), timeoutMs_(timeoutMs), context_(g_main_context_new()), cancel_(g_cancellable_new()) {}

Pipeline::~Pipeline() {
  // Every callback must have run before the slots go; cancelling makes the
  // outstanding ones finish at once.
  if (pending_ > 0) {
    g_cancellable_cancel(cancel_);
    wait();
  }
  g_object_unref(cancel_);
  g_main_context_unref(context_);
}

std::size_t Pipeline::add(Call call) {
  // Bounded in flight, so a huge batch stays far below the bus's limit of
  // pending replies per connection.
  if (pending_ >= maxInFlight) wait();
  replies_.push_back(std::make_unique<Slot>(Slot{this, {}}));
  Slot* slot = replies_.back().get();
  if (stalled_) slot->reply.result = CallResult::timedOut;  // the rest would only wait as long again
  if (!bus_ || call.service.empty() || stalled_) {
    if (call.parameters) g_variant_unref(g_variant_ref_sink(call.parameters));
    return replies_.size() - 1;
  }
  // GDBus delivers the reply to the thread-default context current when the
  // call is made: ours, so only wait() below dispatches it.
  ++sent;
  g_main_context_push_thread_default(context_);
  g_dbus_connection_call(bus_, call.service.c_str(), call.path.c_str(), call.interface, call.method, call.parameters,
                         call.replyType ? G_VARIANT_TYPE(call.replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         timeoutMs_, cancel_, reinterpret_cast<GAsyncReadyCallback>(&Pipeline::finished), slot);
  g_main_context_pop_thread_default(context_);
  ++pending_;
  return replies_.size() - 1;
}

void Pipeline::finished(void* source, void* result, void* data) {
  auto* slot = static_cast<Slot*>(data);
  GError* error = nullptr;
  GVariant* value =
      g_dbus_connection_call_finish(static_cast<GDBusConnection*>(source), static_cast<GAsyncResult*>(result), &error);
  slot->reply = replyOf(value, error);
  if (slot->reply.result == CallResult::timedOut) slot->owner->stalled_ = true;
  --slot->owner->pending_;
}

void Pipeline::wait() {
  WaitClock clock;
  g_main_context_push_thread_default(context_);
  while (pending_ > 0) g_main_context_iteration(context_, TRUE);
  g_main_context_pop_thread_default(context_);
}

}  // namespace vellora::x11
