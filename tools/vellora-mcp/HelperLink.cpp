#include "HelperLink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vellora::mcp {

std::optional<std::pair<std::size_t, std::size_t>> base64Value(std::string_view line, std::string_view key) {
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + key.size();
  std::size_t end = line.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  // Only text that a JSON writer leaves as it is: then cutting it out and
  // putting it back gives the same bytes as parsing and writing it.
  static const auto alphabet = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
      table[c] = true;
    return table;
  }();
  for (std::size_t i = begin; i < end; ++i)
    if (!alphabet[static_cast<unsigned char>(line[i])]) return std::nullopt;
  return std::pair{begin, end - begin};
}

HelperLink::HelperLink(int fd) : fd_(fd) {}

HelperLink::~HelperLink() { ::close(fd_); }

void HelperLink::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::int64_t HelperLink::send(Json request, Picture picture) {
  std::int64_t id = nextId_++;
  if (picture == Picture::Apart) pictureId_ = id;
  request["id"] = id;
  std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw LinkClosed("the helper has ended");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return id;
}

void HelperLink::read(const std::function<void(HelperMessage&&)>& onMessage, bool wait) {
  char buffer[65536];
  ssize_t n;
  do n = ::recv(fd_, buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) throw LinkClosed("the helper has ended");
  // Only the new bytes can hold the line feed that ends the pending line.
  std::size_t scanned = pending_.size();
  pending_.append(buffer, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t feed; (feed = pending_.find('\n', scanned)) != std::string::npos; start = scanned = feed + 1)
    onMessage(cut(std::string_view(pending_).substr(start, feed - start)));
  pending_.erase(0, start);
}

Json HelperLink::await(std::int64_t id, const std::function<void(HelperMessage&&)>& onMessage) {
  std::optional<Json> response;
  while (!response)
    read(
        [&](HelperMessage&& m) {
          if (m.json.contains("id") && m.json["id"] == id)
            response = std::move(m.json);
          else
            onMessage(std::move(m));
        },
        true);
  return *response;
}

HelperMessage HelperLink::cut(std::string_view line) {
  HelperMessage message;
  std::string_view original = line;
  std::string rest;
  if (auto at = pictureId_ ? base64Value(line, "\"image\":\"") : std::nullopt) {
    message.image.assign(line.substr(at->first, at->second));
    rest.reserve(line.size() - at->second);
    rest.append(line.substr(0, at->first)).append(line.substr(at->first + at->second));
    line = rest;
  }
  message.json = Json::parse(line, nullptr, false);
  const Json* id = message.json.is_object() && message.json.contains("id") ? &message.json["id"] : nullptr;
  bool answersPicture = id && pictureId_ && *id == *pictureId_;
  if (answersPicture) pictureId_.reset();
  // A line that is not the picture's response keeps all it holds.
  if (!answersPicture && !rest.empty()) {
    message.json = Json::parse(original, nullptr, false);
    message.image.clear();
  }
  return message;
}

}  // namespace vellora::mcp
