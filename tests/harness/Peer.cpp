#include "tests/harness/Peer.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/harness/Descriptors.h"
#include "tests/harness/Files.h"

namespace vellora::harness {

Peer::Peer(const std::string& socketPath, Deadline deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  for (;;) {
    if (!waitForPath(socketPath, Presence::Present, deadline)) throw std::runtime_error("no socket at " + socketPath);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) failWithErrno("socket");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return;
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    // A stale socket file may be there before the helper replaces it (gone
    // for a moment, then refusing until listen follows bind). That gap is a
    // few instructions long and sends no event to wait on.
    if ((error != ECONNREFUSED && error != ENOENT) || Clock::now() >= deadline) {
      errno = error;
      failWithErrno("connect " + socketPath);
    }
    if (error == ECONNREFUSED) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Peer::~Peer() { close(); }

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Peer::send(const std::string& bytes) {
  if (!writeAll(fd_, bytes)) {
    errno = EPIPE;
    failWithErrno("send to the helper");
  }
}

bool Peer::sendUnlessClosed(const std::string& bytes) { return writeAll(fd_, bytes); }

void Peer::shutdownWriting() { ::shutdown(fd_, SHUT_WR); }

bool Peer::receive(Deadline deadline) {
  Received got = receiveInto(fd_, pending_, deadline);
  if (got == Received::End) ended_ = true;
  return got != Received::Late;
}

std::optional<std::string> Peer::readLine(Deadline deadline) {
  for (;;) {
    if (auto line = takeLine(pending_)) return line;
    if (ended_ || !receive(deadline)) return std::nullopt;
  }
}

bool Peer::hasData() {
  if (!pending_.empty()) return true;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

int Peer::unreceived() const {
  int n = 0;
  ::ioctl(fd_, FIONREAD, &n);
  return n;
}

std::optional<std::string> Peer::readToEnd(Deadline deadline) {
  while (!ended_)
    if (!receive(deadline)) return std::nullopt;
  std::string all;
  all.swap(pending_);
  return all;
}

nlohmann::json Peer::request(const nlohmann::json& request, Deadline deadline) {
  send(request.dump() + "\n");
  while (auto line = readLine(deadline)) {
    auto message = nlohmann::json::parse(*line);
    if (message.contains("event")) {
      events_.push_back(std::move(message));
      continue;
    }
    return message;
  }
  throw std::runtime_error("no response to " + request.dump());
}

}  // namespace vellora::harness
