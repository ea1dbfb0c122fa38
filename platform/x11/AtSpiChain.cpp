#include "platform/x11/AtSpiChain.h"

#include <gio/gio.h>

#include <chrono>
#include <utility>

namespace vellora::x11 {

CallChain::CallChain(GDBusConnection* bus, int timeoutMs)
    : bus_(bus), timeoutMs_(timeoutMs), context_(g_main_context_new()), cancel_(g_cancellable_new()) {}

CallChain::~CallChain() {
  // Every GDBus callback must have run before the slots go: cancelling
  // makes the outstanding ones finish at once. Their continuations are
  // not run.
  if (pending_ > 0) {
    g_cancellable_cancel(cancel_);
    g_main_context_push_thread_default(context_);
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
  }
  g_object_unref(cancel_);
  g_main_context_unref(context_);
}

void CallChain::add(Call call, Then then) {
  auto slot = std::make_unique<Slot>(Slot{this, std::move(then)});
  if (!bus_ || call.service.empty() || stalled_) {
    if (call.parameters) g_variant_unref(g_variant_ref_sink(call.parameters));
    Reply r;
    if (stalled_) r.result = CallResult::timedOut;  // the rest would only wait as long again
    arrived_.emplace_back(std::move(slot), std::move(r));
    return;
  }
  // Bounded in flight, far below the bus's limit of pending replies.
  if (pending_ >= maxInFlight) {
    g_main_context_push_thread_default(context_);
    while (pending_ >= maxInFlight) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
  }
  noteCallSent();
  // GDBus delivers the reply to the thread-default context current when the
  // call is made: ours, so only this chain's waits dispatch it.
  g_main_context_push_thread_default(context_);
  g_dbus_connection_call(bus_, call.service.c_str(), call.path.c_str(), call.interface, call.method, call.parameters,
                         call.replyType ? G_VARIANT_TYPE(call.replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         timeoutMs_, cancel_, reinterpret_cast<GAsyncReadyCallback>(&CallChain::finished),
                         slot.release());
  g_main_context_pop_thread_default(context_);
  ++pending_;
}

void CallChain::finished(void* source, void* result, void* data) {
  std::unique_ptr<Slot> slot(static_cast<Slot*>(data));
  GError* error = nullptr;
  GVariant* value =
      g_dbus_connection_call_finish(static_cast<GDBusConnection*>(source), static_cast<GAsyncResult*>(result), &error);
  CallChain* owner = slot->owner;
  Reply reply = replyOf(value, error);
  if (reply.result == CallResult::timedOut) owner->stalled_ = true;
  --owner->pending_;
  owner->arrived_.emplace_back(std::move(slot), std::move(reply));
}

void CallChain::wait() {
  WaitClock timer;
  for (;;) {
    while (!arrived_.empty()) {
      auto batch = std::move(arrived_);
      arrived_.clear();
      for (auto& [slot, reply] : batch)
        if (slot->then) slot->then(reply);
    }
    if (pending_ == 0) break;
    g_main_context_push_thread_default(context_);
    g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
  }
}

}  // namespace vellora::x11
