// The bridge's connection to its helper: one verified peer connection on a
// unix socket. Requests get fresh ids and may be sent from any thread; a
// reader thread matches each response to its request by id and hands events
// ("stopped", "permissions") to a handler, in the order the helper wrote
// them. When the connection ends, every waiting and later call fails with
// LinkClosed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vellora::mcp {

using Json = nlohmann::json;

struct LinkClosed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HelperLink {
 public:
  // Called on the reader thread for each event, before the response that
  // follows it in the stream is handed to its caller.
  using EventHandler = std::function<void(const Json&)>;

  // Takes ownership of a connected socket.
  HelperLink(int fd, EventHandler onEvent);
  ~HelperLink();  // closes the connection and joins the reader
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  // Sends `request` (its "id" is replaced) and blocks until its response
  // arrives; throws LinkClosed when the connection ends first.
  Json call(Json request);
  // Sends `request` without waiting; its response is dropped when it comes.
  void post(Json request);
  // Ends the connection: the helper sees its peer go, and callers waiting
  // for responses get LinkClosed.
  void shutdown();

 private:
  std::int64_t send(Json request, bool awaited);
  void read();
  void deliver(const std::string& line);

  int fd_;
  EventHandler onEvent_;
  std::mutex writeLock_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, std::optional<Json>> awaited_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace vellora::mcp
