// The round trips that make the window model's readings fresh, shared by
// the readings each can serve. A reading needs the answer to one question
// sent on the model's connection after the reading began: the server
// answers a connection's questions in order and sends every event it made
// before an answer ahead of it. Questions are numbered as they go out, and
// a reading begins at the count it sees, so a question numbered above that
// count went out after the reading began and serves it, while one already
// on its way when it began never does. A reading that finds no such
// question on its way asks its own at once rather than waiting for one in
// flight to come back. Knows no X: the model hands it the asking, and the
// unit tests a connection of their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vellora::x11 {

class SharedRoundTrips {
 public:
  using Connection = const void*;
  // Sends one question on the connection, with `wire` held, and returns
  // what waits for its answer without it: true once answered, false when
  // the connection broke first.
  using Ask = std::function<std::function<bool()>(Connection)>;

  // The moment a reading begins, as answerSince takes it.
  std::uint64_t begin() const { return sent_.load(); }

  // Returns once a question sent after `begun` on the present connection
  // was answered: that connection. nullptr when there is no connection or
  // the question was not answered (the connection broke or was replaced);
  // the reader then asks on its own.
  Connection answerSince(std::uint64_t begun, const Ask& ask);

  // The connection questions go out on from now on; nullptr while there is
  // none. A question on its way on the one before answers nobody waiting
  // for it.
  void use(Connection connection);

  // Returns once no question is on its way: while one is, its asker reads
  // the connection itself and takes in the events after it, and whoever
  // read them instead would only make it wait for a hand-over.
  void awaitQuiet() {
    std::unique_lock wire(wire_);
    ended_.wait(wire, [&] { return over_ >= sent_ || !connection_; });
  }

  // How many readings wait for a question another one asked: a test sees
  // a reading waiting.
  std::size_t riders() {
    std::scoped_lock hold(wire_);
    return riders_;
  }

  // Held around every question sent here, and by the model around every
  // use of its connection's Xlib side (see X11WindowModel.h).
  std::mutex& wire() { return wire_; }

 private:
  std::mutex wire_;
  std::condition_variable ended_;
  Connection connection_ = nullptr;
  std::uint64_t firstOnConnection_ = 1;  // the number of the first question on it
  std::atomic<std::uint64_t> sent_{0};   // questions sent so far, all connections
  std::uint64_t answered_ = 0;           // the highest answered
  std::uint64_t over_ = 0;               // the highest answered or failed
  std::size_t riders_ = 0;
};

inline SharedRoundTrips::Connection SharedRoundTrips::answerSince(std::uint64_t begun, const Ask& ask) {
  std::unique_lock wire(wire_);
  const Connection c = connection_;
  if (!c) return nullptr;
  const std::uint64_t next = begun + 1;
  if (sent_ >= next && next >= firstOnConnection_) {
    // Question `next` went out on this connection after the reading began
    // and is on its way: waiting for it is never slower than asking anew,
    // whose answer would come after it.
    ++riders_;
    ended_.wait(wire, [&] { return over_ >= next || connection_ != c; });
    --riders_;
    // A later question answered on the same connection means this one was:
    // answers come in order.
    return answered_ >= next && connection_ == c ? c : nullptr;
  }
  // Numbered before it goes out: a reading that sees this number may have
  // begun after the question was sent, and waits for a later one.
  const std::uint64_t mine = ++sent_;
  auto await = ask(c);
  wire.unlock();
  const bool answered = await();
  wire.lock();
  if (answered) answered_ = std::max(answered_, mine);
  over_ = std::max(over_, mine);
  ended_.notify_all();
  return answered ? c : nullptr;
}

inline void SharedRoundTrips::use(Connection connection) {
  std::scoped_lock wire(wire_);
  connection_ = connection;
  firstOnConnection_ = sent_ + 1;
  ended_.notify_all();
}

}  // namespace vellora::x11
