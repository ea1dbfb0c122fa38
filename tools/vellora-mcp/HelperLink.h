// The bridge's connection to its helper: one verified peer connection on a
// unix socket, read and written by the bridge's one thread. Requests get
// fresh ids; what the helper sends is cut into messages, responses and
// events alike, when the socket is readable. A screenshot's picture text is
// moved out of its response unparsed. Failures to write, and the end of the
// connection, throw LinkClosed.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vellora::mcp {

using Json = nlohmann::json;

struct LinkClosed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One line from the helper. For the response of a request sent with
// `Picture::Apart`, `image` holds the result's base64 "image" text as it
// came, and the parsed result's "image" is empty: a picture's text is
// nearly all of a screenshot's response, and parsing it and writing it out
// again would be most of the bridge's cost.
struct HelperMessage {
  Json json;
  std::string image;
};

enum class Picture { InResult, Apart };

class HelperLink {
 public:
  // Takes ownership of a connected socket.
  explicit HelperLink(int fd);
  ~HelperLink();
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  int fd() const { return fd_; }
  // Sends `request` (its "id" is replaced) and returns the id it went with.
  std::int64_t send(Json request, Picture picture = Picture::InResult);
  // Reads what the helper has sent and hands each message to `onMessage`;
  // blocks for input only when `wait` is true. Throws LinkClosed at the end
  // of the connection.
  void read(const std::function<void(HelperMessage&&)>& onMessage, bool wait);
  // Blocks until the response to `id`; messages before it go to `onMessage`.
  Json await(std::int64_t id, const std::function<void(HelperMessage&&)>& onMessage);
  // Ends the connection: the helper sees its peer go.
  void shutdown();

 private:
  HelperMessage cut(std::string_view line);

  int fd_;
  std::int64_t nextId_ = 1;
  std::optional<std::int64_t> pictureId_;
  std::string pending_;
};

// Where the string value after `key` (which ends in its opening quote)
// lies in `line`, as offset and length, when it is all base64 text;
// nothing otherwise.
std::optional<std::pair<std::size_t, std::size_t>> base64Value(std::string_view line, std::string_view key);

}  // namespace vellora::mcp
