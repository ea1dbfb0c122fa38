// The one ordered writer to the served peer. Lines go out in the order they
// are pushed. A line with nothing ahead of it is sent at once by the caller,
// as far as the socket takes it without waiting (an answer then reaches the
// peer without waking another thread); the rest is queued and a thread of
// its own writes it, so no caller (least of all the main thread, with Stop
// and Escape) ever waits on the socket.
// A peer that leaves pending output unread for stallSeconds is cut off: the
// socket is shut down both ways, which the reader sees as the end of the
// stream. push() and waitForRoom() are safe from any thread; finish() once,
// from the owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vellora {

class PeerWriter {
 public:
  struct Limits {
    // How long pending output may go unread before the peer is cut off.
    double stallSeconds = 30.0;
    // Past this much pending output the reader stops taking requests.
    std::size_t pendingBytes = std::size_t{64} << 20;
  };

  PeerWriter(int fd, Limits limits);
  ~PeerWriter();
  PeerWriter(const PeerWriter&) = delete;
  PeerWriter& operator=(const PeerWriter&) = delete;

  // When a line with nothing ahead of it goes out: from the caller, or from
  // the writer's thread (for a line with more right behind it, so that the
  // caller goes on to make those).
  enum class Send { now, queued };
  // One whole line; dropped once the peer is cut off or finished.
  void push(std::string line, Send send = Send::now);
  // Blocks the caller until pending output is below the limit; false when
  // the peer has been cut off instead.
  bool waitForRoom();
  // Writes out what is queued (still under the stall rule) and ends the
  // thread. The descriptor stays open: the owner closes it.
  void finish();
  bool cutOff();

 private:
  void run();
  // Sends the front line; false when the peer cannot or will not take it.
  bool writeFront(const std::string& line);
  // Sends what the socket takes now; nullopt when the peer is gone.
  std::optional<std::size_t> sendNow(const std::string& line);
  // Under the lock: no more output, and the reader told of it.
  void cutOffLocked();

  const int fd_;
  const Limits limits_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t pendingBytes_ = 0;
  bool finishing_ = false;
  bool cutOff_ = false;
  // A caller is sending a line itself; the thread waits until it is done.
  bool sending_ = false;
  std::thread thread_;
};

}  // namespace vellora
