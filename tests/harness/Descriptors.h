// Reading and writing the test's end of a pipe or socket with a deadline:
// what the harness's processes and peer share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tests/harness/Deadline.h"

namespace vellora::harness {

enum class Received { Data, End, Late };

// Waits for bytes on fd and appends what one read brings.
Received receiveInto(int fd, std::string& into, Deadline deadline);

// Takes the first line out of pending, without its line feed; nullopt while
// pending holds no whole line.
std::optional<std::string> takeLine(std::string& pending);

// Writes all of bytes; false when the other end is closed (the test gets no
// SIGPIPE). Throws std::runtime_error on any other failure.
bool writeAll(int fd, std::string_view bytes);

// Throws std::runtime_error with what failed and errno's text.
[[noreturn]] void failWithErrno(const std::string& what);

}  // namespace vellora::harness
