#include "HelperLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vellora::mcp {

HelperLink::HelperLink(int fd, EventHandler onEvent) : fd_(fd), onEvent_(std::move(onEvent)) {
  reader_ = std::thread([this] { read(); });
}

HelperLink::~HelperLink() {
  shutdown();
  reader_.join();
  ::close(fd_);
}

void HelperLink::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Json HelperLink::call(Json request) {
  std::int64_t id = send(std::move(request), true);
  std::unique_lock hold(lock_);
  arrived_.wait(hold, [&] { return closed_ || awaited_[id].has_value(); });
  auto it = awaited_.find(id);
  if (!it->second) {
    awaited_.erase(it);
    throw LinkClosed("the helper has ended");
  }
  Json response = std::move(*it->second);
  awaited_.erase(it);
  return response;
}

void HelperLink::post(Json request) { send(std::move(request), false); }

std::int64_t HelperLink::send(Json request, bool awaited) {
  std::int64_t id;
  {
    std::scoped_lock hold(lock_);
    if (closed_) throw LinkClosed("the helper has ended");
    id = nextId_++;
    if (awaited) awaited_[id];
  }
  request["id"] = id;
  std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::scoped_lock hold(writeLock_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed write means the helper is gone; the reader sees the same end
    // and releases every caller.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return id;
}

void HelperLink::read() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1)
      deliver(pending.substr(start, feed - start));
    pending.erase(0, start);
  }
  std::scoped_lock hold(lock_);
  closed_ = true;
  arrived_.notify_all();
}

void HelperLink::deliver(const std::string& line) {
  Json message = Json::parse(line, nullptr, false);
  if (!message.is_object()) return;
  if (message.contains("event") && !message.contains("ok")) {
    if (onEvent_) onEvent_(message);
    return;
  }
  const Json* id = message.contains("id") ? &message["id"] : nullptr;
  if (!id || !id->is_number_integer()) return;
  std::scoped_lock hold(lock_);
  auto it = awaited_.find(id->get<std::int64_t>());
  if (it == awaited_.end()) return;  // a posted request's answer
  it->second = std::move(message);
  arrived_.notify_all();
}

}  // namespace vellora::mcp
