// The request log: with VELLORA_LOG=info, one line per request on standard
// error naming its operation, id, outcome and duration; with debug, also the
// turn, the app and the sizes of the request, of its text and of the
// response. Typed text, screenshots and tree contents never appear, only
// their lengths. Off when unset, so the helper's diagnostics stay alone.
// Immutable after construction; record() is safe from any thread and writes
// each line in one write.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "wire/Diagnostics.h"
#include "wire/Protocol.h"

namespace vellora {

class RequestLog {
 public:
  enum class Level { off, info, debug };
  using Clock = std::chrono::steady_clock;

  RequestLog(Level level, diagnostics::Sink sink);

  // The process's log, its level read from VELLORA_LOG on first use. An
  // unknown word there is reported once, and leaves the log off.
  static const RequestLog& shared();
  // "info", "debug", and "off" or "" for off; nullopt for any other word.
  static std::optional<Level> levelNamed(std::string_view word);

  bool enabled() const { return level_ != Level::off; }
  // `op` names a known operation (the caller vouches for it: the request's
  // own word is never echoed); `request` is null for an unreadable line.
  void record(std::string_view op, const Json* request, std::size_t lineBytes, const Json& response,
              Clock::duration took) const;

 private:
  Level level_;
  diagnostics::Sink sink_;
};

}  // namespace vellora
