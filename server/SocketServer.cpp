#include "server/SocketServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/MainLoop.h"
#include "server/LineBuffer.h"
#include "session/Session.h"

namespace vellora {

ServerError::ServerError(std::string description)
    : std::runtime_error(description), description_(std::move(description)) {}

ServerError ServerError::unsafeFolder(const std::string& reason) {
  return ServerError("socket folder is not safe: " + reason);
}

ServerError ServerError::system(const std::string& call, int error) {
  char text[256];
  // The GNU form returns the message, in the buffer or a static string.
  const char* message = ::strerror_r(error, text, sizeof(text));
  return ServerError(call + " failed: " + message);
}

std::shared_ptr<SocketServer> SocketServer::create(std::string path, std::shared_ptr<Session> session,
                                                   Platform& platform, Verifier verify, diagnostics::Sink diagnostics) {
  return std::shared_ptr<SocketServer>(
      new SocketServer(std::move(path), std::move(session), platform, std::move(verify), std::move(diagnostics)));
}

SocketServer::SocketServer(std::string path, std::shared_ptr<Session> session, Platform& platform, Verifier verify,
                           diagnostics::Sink diagnostics)
    : path_(std::move(path)),
      session_(std::move(session)),
      platform_(platform),
      verify_(std::move(verify)),
      diagnostics_(std::move(diagnostics)) {}

SocketServer::~SocketServer() {
  if (listener_ >= 0) ::close(listener_);
}

std::string SocketServer::folderOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void SocketServer::listen() {
  std::string folder = folderOf(path_);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) throw ServerError::system("stat", errno);
  if (info.st_uid != ::getuid()) throw ServerError::unsafeFolder("owned by another user");
  if (info.st_mode & 077) throw ServerError::unsafeFolder("not 0700");

  ::unlink(path_.c_str());

  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw ServerError::system("socket", errno);

  // The limit is the one every platform's address record can hold, so a
  // path that works here works for every host.
  constexpr std::size_t maxPath = 103;
  if (path_.size() > maxPath) throw ServerError::unsafeFolder("socket path too long");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    throw ServerError::system("bind", errno);
  ::chmod(path_.c_str(), 0600);
  if (::listen(listener_, 1) != 0) throw ServerError::system("listen", errno);

  std::weak_ptr<SocketServer> weak = weak_from_this();
  session_->setEmit([weak](const Json& event) {
    if (auto self = weak.lock()) self->send(event);
  });
}

void SocketServer::serve() {
  struct Connected {
    std::mutex lock;
    bool value = false;
  };
  auto connected = std::make_shared<Connected>();
  std::weak_ptr<SocketServer> weak = weak_from_this();
  std::string path = path_;
  diagnostics::Sink sink = diagnostics_;
  MainLoop* loop = &platform_.loop;
  loop->background(noPeerTimeout, [connected, path, sink, loop] {
    {
      std::scoped_lock hold(connected->lock);
      if (connected->value) return;
    }
    diagnostics::line(sink, "no verified peer connected; quitting");
    ::unlink(path.c_str());
    loop->postAsync([loop] { loop->quit(); });
  });

  int fd = -1;
  for (;;) {
    fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A listener that is gone for good cannot recover; every other
      // failure is retried at once.
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      continue;
    }
    PeerCheck::Outcome outcome = verify_(fd);
    if (outcome.accepted) break;
    diagnostics::line(diagnostics_, "refused a peer: " + outcome.reason);
    ::close(fd);
  }
  {
    std::scoped_lock hold(connected->lock);
    connected->value = true;
  }
  handle(fd);
  finish();
}

void SocketServer::finish() {
  ::unlink(path_.c_str());
  MainLoop* loop = &platform_.loop;
  loop->postAsync([loop] { loop->quit(); });
}

void SocketServer::handle(int fd) {
  {
    std::scoped_lock hold(writeLock_);
    client_ = fd;
  }
  std::vector<char> buffer(readSize);
  LineBuffer lines;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    lines.drain([this](std::string_view line) { send(session_->handle(line)); });
  }
  {
    std::scoped_lock hold(writeLock_);
    client_ = -1;
  }
  ::close(fd);
  session_->endAll();
}

void SocketServer::send(const Json& message) {
  std::string bytes;
  try {
    bytes = protocol::serialise(message);
  } catch (...) {
    return;
  }
  bytes.push_back('\n');
  std::scoped_lock hold(writeLock_);
  if (client_ < 0) return;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::send(client_, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vellora
