#include "server/PeerWriter.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace vellora {

namespace {
using Clock = std::chrono::steady_clock;
}

PeerWriter::PeerWriter(int fd, Limits limits) : fd_(fd), limits_(limits), thread_([this] { run(); }) {}

PeerWriter::~PeerWriter() { finish(); }

void PeerWriter::push(std::string line) {
  {
    std::scoped_lock hold(lock_);
    if (cutOff_ || finishing_) return;
    pendingBytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  changed_.notify_all();
}

bool PeerWriter::waitForRoom() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return cutOff_ || pendingBytes_ < limits_.pendingBytes; });
  return !cutOff_;
}

void PeerWriter::finish() {
  {
    std::scoped_lock hold(lock_);
    finishing_ = true;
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
      changed_.wait(hold, [this] { return !queue_.empty() || finishing_; });
      if (queue_.empty()) return;
      // Only this thread removes lines, and appending to a deque leaves the
      // elements where they are, so the front stays valid unlocked.
      line = &queue_.front();
    }
    bool written = writeFront(*line);
    {
      std::scoped_lock hold(lock_);
      if (written) {
        pendingBytes_ -= queue_.front().size();
        queue_.pop_front();
      } else {
        cutOff_ = true;
        queue_.clear();
        pendingBytes_ = 0;
      }
    }
    changed_.notify_all();
    if (!written) {
      // The reader is told the way a peer's own hang-up tells it.
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
  }
}

bool PeerWriter::writeFront(const std::string& line) {
  const auto stall = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits_.stallSeconds));
  // The clock starts when the line is at the front: until then the peer was
  // taking what came before it.
  auto deadline = Clock::now() + stall;
  std::size_t offset = 0;
  while (offset < line.size()) {
    ssize_t n = ::send(fd_, line.data() + offset, line.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      deadline = Clock::now() + stall;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace vellora
