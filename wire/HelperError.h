// The one failure that reaches the wire: a code from the protocol's fixed
// vocabulary and an English message. Thrown by any subsystem; caught only by
// Session::handle, which turns it into a failure response.
#pragma once

#include <stdexcept>
#include <string>

namespace vellora {

namespace errc {
inline constexpr const char* badRequest = "bad-request";
inline constexpr const char* stoppedByUser = "stopped-by-user";
inline constexpr const char* notGranted = "not-granted";
inline constexpr const char* appNotFound = "app-not-found";
inline constexpr const char* refusedOwnWindow = "refused-own-window";
inline constexpr const char* permissionNeeded = "permission-needed";
inline constexpr const char* targetChanged = "target-changed";
inline constexpr const char* failed = "failed";
}  // namespace errc

class HelperError : public std::runtime_error {
 public:
  HelperError(std::string code, std::string message)
      : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

inline const char* const stoppedMessage = "The person stopped the bot.";

}  // namespace vellora
