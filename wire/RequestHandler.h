// What the socket server serves: the side that turns each request line into
// its answer and sends events of its own. The server owns the peer and the
// order of its output; the handler owns what the answers say. Implemented by
// the session, so the server needs nothing above the wire.
#pragma once

#include <functional>
#include <string_view>

#include "wire/Protocol.h"

namespace vellora {

class RequestHandler {
 public:
  using Emit = std::function<void(const Json&)>;

  virtual ~RequestHandler() = default;
  // One line in, one object out; never fails. Called on the server thread.
  virtual Json handle(std::string_view line) = 0;
  // Where events go from now on; safe from any thread.
  virtual void setEmit(Emit emit) = 0;
  // The peer has gone: every turn ends as a disconnect ends it.
  virtual void endAll() = 0;
};

}  // namespace vellora
