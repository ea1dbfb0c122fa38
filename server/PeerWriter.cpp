#include "server/PeerWriter.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace vellora {

namespace {
using SteadyClock = std::chrono::steady_clock;
}

PeerWriter::PeerWriter(int fd, Limits limits) : fd_(fd), limits_(limits), thread_([this] { run(); }) {}

PeerWriter::~PeerWriter() { finish(); }

void PeerWriter::push(std::string line, Send send) {
  std::unique_lock hold(lock_);
  if (cutOff_ || finishing_) return;
  if (send == Send::queued || !queue_.empty() || sending_) {
    pendingBytes_ += line.size();
    queue_.push_back(std::move(line));
    hold.unlock();
    changed_.notify_all();
    return;
  }
  sending_ = true;
  hold.unlock();
  std::optional<std::size_t> sent = sendNow(line);
  hold.lock();
  sending_ = false;
  if (!sent) {
    cutOffLocked();
  } else if (*sent < line.size()) {
    // Lines pushed meanwhile queued behind this one's rest.
    line.erase(0, *sent);
    pendingBytes_ += line.size();
    queue_.push_front(std::move(line));
  }
  hold.unlock();
  changed_.notify_all();
}

std::optional<std::size_t> PeerWriter::sendNow(const std::string& line) {
  std::size_t offset = 0;
  while (offset < line.size()) {
    ssize_t n = ::send(fd_, line.data() + offset, line.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::nullopt;
  }
  return offset;
}

void PeerWriter::cutOffLocked() {
  cutOff_ = true;
  queue_.clear();
  pendingBytes_ = 0;
  // The reader is told the way a peer's own hang-up tells it.
  ::shutdown(fd_, SHUT_RDWR);
}

bool PeerWriter::waitForRoom() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return cutOff_ || pendingBytes_ < limits_.pendingBytes; });
  return !cutOff_;
}

void PeerWriter::finish() {
  {
    std::unique_lock hold(lock_);
    finishing_ = true;
    // A caller's own send must be over before the owner may close the
    // descriptor; none starts from now on.
    changed_.wait(hold, [this] { return !sending_; });
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PeerWriter::cutOff() {
  std::scoped_lock hold(lock_);
  return cutOff_;
}

void PeerWriter::run() {
  for (;;) {
    const std::string* line = nullptr;
    {
      std::unique_lock hold(lock_);
      changed_.wait(hold, [this] { return !sending_ && (!queue_.empty() || finishing_ || cutOff_); });
      if (queue_.empty()) return;
      // Only this thread removes lines, and appending to a deque leaves the
      // elements where they are, so the front stays valid unlocked (a
      // caller's own send puts its rest back only into an empty queue).
      line = &queue_.front();
    }
    bool written = writeFront(*line);
    {
      std::scoped_lock hold(lock_);
      if (written) {
        pendingBytes_ -= queue_.front().size();
        queue_.pop_front();
      } else {
        cutOffLocked();
      }
    }
    changed_.notify_all();
    if (!written) return;
  }
}

bool PeerWriter::writeFront(const std::string& line) {
  const auto stall =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(limits_.stallSeconds));
  // The clock starts when the line is at the front: until then the peer was
  // taking what came before it.
  auto deadline = SteadyClock::now() + stall;
  std::size_t offset = 0;
  while (offset < line.size()) {
    ssize_t n = ::send(fd_, line.data() + offset, line.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      deadline = SteadyClock::now() + stall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace vellora
