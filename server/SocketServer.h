// Owns the unix-domain socket the host talks through: checks that its folder
// is private, binds, serves exactly one verified peer line by line, and is
// the only writer to that peer (responses, and events from any thread).
// listen() runs once at start-up and throws ServerError; serve() runs on its
// own thread and ends the process when the peer leaves or none arrives in
// 30 s. send() is safe from any thread; writeLock keeps each line whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Platform.h"
#include "server/Diagnostics.h"
#include "server/PeerCheck.h"
#include "session/Protocol.h"

namespace vellora {

class Session;

class ServerError : public std::runtime_error {
 public:
  static ServerError unsafeFolder(const std::string& reason);
  static ServerError system(const std::string& call, int error);
  // The text start-up prints after the prefix.
  const std::string& description() const { return description_; }

 private:
  explicit ServerError(std::string description);
  std::string description_;
};

class SocketServer : public std::enable_shared_from_this<SocketServer> {
 public:
  using Verifier = std::function<PeerCheck::Outcome(int socket)>;

  static constexpr double noPeerTimeout = 30.0;
  static constexpr std::size_t readSize = 65536;

  // verify and diagnostics default to the real peer check and standard
  // error; tests replace them.
  static std::shared_ptr<SocketServer> create(std::string path, std::shared_ptr<Session> session, Platform& platform,
                                              Verifier verify = PeerCheck::verify,
                                              diagnostics::Sink diagnostics = diagnostics::writeStandardError);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  void listen();
  void serve();
  void send(const Json& message);

  // The folder part of a path, as the socket's folder check sees it.
  static std::string folderOf(const std::string& path);

 private:
  SocketServer(std::string path, std::shared_ptr<Session> session, Platform& platform, Verifier verify,
               diagnostics::Sink diagnostics);
  void handle(int fd);
  void finish();

  std::string path_;
  std::shared_ptr<Session> session_;
  Platform& platform_;
  Verifier verify_;
  diagnostics::Sink diagnostics_;
  int listener_ = -1;

  std::mutex writeLock_;
  int client_ = -1;
};

}  // namespace vellora
