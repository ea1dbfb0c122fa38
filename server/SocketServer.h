// Owns the unix-domain socket the host talks through: checks that its folder
// is private, binds, serves exactly one verified peer line by line, and is
// the only writer to that peer (responses, and events from any thread),
// through one ordered PeerWriter. listen() runs once at start-up and throws
// ServerError; serve() runs on its own thread and ends the process when the
// peer leaves or none arrives in 30 s. send() and end() are safe from any
// thread and never wait on the socket.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/Platform.h"
#include "server/PeerCheck.h"
#include "server/PeerWriter.h"
#include "wire/Diagnostics.h"
#include "wire/Protocol.h"
#include "wire/RequestHandler.h"

namespace vellora {

class ServerError : public std::runtime_error {
 public:
  static ServerError unsafeFolder(const std::string& reason);
  static ServerError system(const std::string& call, int error);
  // Something other than a socket is at the path: it is never removed.
  static ServerError notASocket(const std::string& path);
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
  static std::shared_ptr<SocketServer> create(std::string path, std::shared_ptr<RequestHandler> session,
                                              Platform& platform, Verifier verify = PeerCheck::verify,
                                              diagnostics::Sink diagnostics = diagnostics::writeStandardError);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Before serve(); tests shorten them.
  void setWriterLimits(PeerWriter::Limits limits) { writerLimits_ = limits; }

  void listen();
  void serve();
  void send(const Json& message);
  // Ends the process as a disconnect does (every turn ended, the socket
  // file removed, the main loop asked to quit), whatever the peer does.
  void end();

  // The folder part of a path, as the socket's folder check sees it.
  static std::string folderOf(const std::string& path);

 private:
  SocketServer(std::string path, std::shared_ptr<RequestHandler> session, Platform& platform, Verifier verify,
               diagnostics::Sink diagnostics);
  void handle(int fd);
  void finish();

  // The socket file this server bound, known by its device and inode so
  // that only it is ever removed: a newer helper may have replaced it.
  struct SocketFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool bound = false;
    void remove() const;
  };

  std::string path_;
  std::shared_ptr<RequestHandler> session_;
  Platform& platform_;
  Verifier verify_;
  diagnostics::Sink diagnostics_;
  PeerWriter::Limits writerLimits_;
  int listener_ = -1;
  SocketFile socketFile_;

  std::mutex writeLock_;
  // The served peer's writer; absent while there is none.
  std::shared_ptr<PeerWriter> client_;
};

}  // namespace vellora
