#include "wire/Diagnostics.h"

#include <unistd.h>

#include <cerrno>

namespace vellora::diagnostics {

void writeStandardError(std::string_view bytes) {
  // One write keeps the line whole; a short write to a pipe is finished off
  // rather than dropped.
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void line(const Sink& sink, const std::string& text) { sink(std::string(prefix) + text + "\n"); }

}  // namespace vellora::diagnostics
