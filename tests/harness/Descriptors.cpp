#include "tests/harness/Descriptors.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vellora::harness {

void failWithErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

Received receiveInto(int fd, std::string& into, Deadline deadline) {
  char buffer[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Received::Late;
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Received::End;
    into.append(buffer, static_cast<std::size_t>(n));
    return Received::Data;
  }
}

std::optional<std::string> takeLine(std::string& pending) {
  auto feed = pending.find('\n');
  if (feed == std::string::npos) return std::nullopt;
  std::string line = pending.substr(0, feed);
  pending.erase(0, feed + 1);
  return line;
}

bool writeAll(int fd, std::string_view bytes) {
  // A child or helper that has already gone must only fail the write, never
  // end the test binary.
  static const bool pipeSignalIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeSignalIgnored;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return false;
    if (n <= 0) failWithErrno("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vellora::harness
