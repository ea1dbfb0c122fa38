// This test program's connection to the helper's socket, the way a host's
// peer talks to it: newline-delimited JSON, each request answered by one
// line, events in between. Every read has a deadline and waits on the
// socket itself. One test thread uses each object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/Deadline.h"

namespace vellora::harness {

class Peer {
 public:
  // Connects once the helper listens; throws std::runtime_error at the
  // deadline.
  explicit Peer(const std::string& socketPath, Deadline deadline = soon());
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const std::string& bytes);
  // Like send, but false instead of a throw when the helper has already
  // closed the connection, as it does to a peer it turns away.
  bool sendUnlessClosed(const std::string& bytes);
  void shutdownWriting();
  void close();
  // The next line without its line feed, or nullopt at end of stream or the
  // deadline.
  std::optional<std::string> readLine(Deadline deadline = soon());
  // Whether bytes are waiting to be read now.
  bool hasData();
  // Bytes the helper has written that the socket holds unread.
  int unreceived() const;
  // Reads to the end of the stream; nullopt if it has not ended by the
  // deadline.
  std::optional<std::string> readToEnd(Deadline deadline = soon());

  // Sends one request and returns its answer (events before it are kept in
  // events()); throws std::runtime_error when none comes by the deadline.
  nlohmann::json request(const nlohmann::json& request, Deadline deadline = soon());
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  // One read into pending_ (or the end of the stream); false at the deadline.
  bool receive(Deadline deadline);
  int fd_ = -1;
  std::string pending_;
  bool ended_ = false;
  std::vector<nlohmann::json> events_;
};

}  // namespace vellora::harness
