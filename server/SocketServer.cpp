#include "server/SocketServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "server/LineBuffer.h"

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

ServerError ServerError::notASocket(const std::string& path) {
  return ServerError("not replacing " + path + ": it exists and is not a socket");
}

std::shared_ptr<SocketServer> SocketServer::create(std::string path, std::shared_ptr<RequestHandler> session,
                                                   Platform& platform, Verifier verify, diagnostics::Sink diagnostics) {
  return std::shared_ptr<SocketServer>(
      new SocketServer(std::move(path), std::move(session), platform, std::move(verify), std::move(diagnostics)));
}

SocketServer::SocketServer(std::string path, std::shared_ptr<RequestHandler> session, Platform& platform,
                           Verifier verify, diagnostics::Sink diagnostics)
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

  // Only a socket may be replaced (a stale one from an earlier run); a
  // mistyped path must never cost a person a file.
  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) throw ServerError::notASocket(path_);
    ::unlink(path_.c_str());
  }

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
  struct stat bound {};
  if (::lstat(path_.c_str(), &bound) == 0) socketFile_ = {path_, bound.st_dev, bound.st_ino, true};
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
  SocketFile socketFile = socketFile_;
  diagnostics::Sink sink = diagnostics_;
  MainLoop* loop = &platform_.loop;
  loop->background(noPeerTimeout, [connected, socketFile, sink, loop] {
    {
      std::scoped_lock hold(connected->lock);
      if (connected->value) return;
    }
    diagnostics::line(sink, "no verified peer connected; quitting");
    socketFile.remove();
    loop->postAsync([loop] { loop->quit(); });
  });

  int fd = -1;
  for (;;) {
    fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A listener that is gone for good cannot recover.
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      // Out of descriptors or memory: the connection stays in the backlog,
      // so retrying at once would only spin until something is freed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

void SocketServer::SocketFile::remove() const {
  if (!bound) return;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return;
  if (!S_ISSOCK(now.st_mode) || now.st_dev != device || now.st_ino != inode) return;
  ::unlink(path.c_str());
}

void SocketServer::finish() {
  socketFile_.remove();
  MainLoop* loop = &platform_.loop;
  loop->postAsync([loop] { loop->quit(); });
}

void SocketServer::end() {
  session_->endAll();
  finish();
}

namespace {

// One line of the wire, or nothing when the message cannot be written.
std::optional<std::string> lineOf(const Json& message) {
  std::string bytes;
  try {
    bytes = protocol::serialise(message);
  } catch (...) {
    return std::nullopt;
  }
  bytes.push_back('\n');
  return bytes;
}

// Whether the peer has closed the connection both ways, so no answer can
// reach it. A peer that only shut down its sending side still reads, and is
// still answered.
bool hungUp(int fd) {
  pollfd state{fd, 0, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & POLLHUP) != 0;
}

}  // namespace

void SocketServer::handle(int fd) {
  auto writer = std::make_shared<PeerWriter>(fd, writerLimits_);
  {
    std::scoped_lock hold(writeLock_);
    client_ = writer;
  }
  std::vector<char> buffer(readSize);
  LineBuffer lines;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    lines.drain([this, &writer, fd](std::string_view line, bool last) {
      // A peer that takes no answers gets no more work done for it, nor one
      // that has closed its end: the requests it left behind are not run.
      if (!writer->waitForRoom() || hungUp(fd)) return;
      // The answer to the last request read goes out from here; those with
      // requests waiting behind them are left to the writer's thread.
      if (auto bytes = lineOf(session_->handle(line)))
        writer->push(std::move(*bytes), last ? PeerWriter::Send::now : PeerWriter::Send::queued);
    });
  }
  {
    std::scoped_lock hold(writeLock_);
    client_.reset();
  }
  writer->finish();
  ::close(fd);
  session_->endAll();
}

void SocketServer::send(const Json& message) {
  auto bytes = lineOf(message);
  if (!bytes) return;
  std::shared_ptr<PeerWriter> writer;
  {
    std::scoped_lock hold(writeLock_);
    writer = client_;
  }
  if (writer) writer->push(std::move(*bytes));
}

}  // namespace vellora
