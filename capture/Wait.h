// The bridge from the capture service's completions to a thread that must
// block for the answer: wait() starts one piece of asynchronous work and
// blocks the calling thread, with no time limit, until the work completes on
// a thread of its own. Call it only from a thread the work does not need
// (the request thread). A failure is raised as CaptureError with the
// service's own text.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "platform/ScreenCapture.h"

namespace vellora {

// A failure of the capture service itself; it reaches the peer as "failed"
// with the service's text.
class CaptureError : public std::runtime_error {
 public:
  explicit CaptureError(const std::string& message) : std::runtime_error(message) {}
};

// Asynchronous work that has been started and not yet waited for.
template <typename T>
using Pending = std::future<CaptureResult<T>>;

// Starts `body`, which receives the completion to call once with the value
// or the failure. Only the completion holds the promise, so a completion
// that is dropped without being called ends the wait with an error instead
// of blocking forever.
template <typename T>
Pending<T> begin(const std::function<void(std::function<void(CaptureResult<T>)>)>& body) {
  auto slot = std::make_shared<std::promise<CaptureResult<T>>>();
  Pending<T> answer = slot->get_future();
  body([slot = std::move(slot)](CaptureResult<T> result) {
    try {
      slot->set_value(std::move(result));
    } catch (const std::future_error&) {
      // A second completion changes nothing.
    }
  });
  return answer;
}

// Blocks until the work completes; raises its failure as CaptureError.
template <typename T>
T finish(Pending<T>& pending) {
  CaptureResult<T> result = [&] {
    try {
      return pending.get();
    } catch (const std::future_error&) {
      return CaptureResult<T>(CaptureFailure{"the capture service gave no answer"});
    }
  }();
  if (auto* failure = std::get_if<CaptureFailure>(&result)) throw CaptureError(failure->message);
  return std::get<T>(std::move(result));
}

template <typename T>
T wait(const std::function<void(std::function<void(CaptureResult<T>)>)>& body) {
  Pending<T> pending = begin<T>(body);
  return finish(pending);
}

}  // namespace vellora
