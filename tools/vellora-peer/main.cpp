// vellora-peer: a peer client for the helper. Standard input goes to the
// helper byte for byte; every line the helper sends is printed as it comes.
// At the end of input it waits for the response to each request line, then
// disconnects. Exits 0 only when every response arrived.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int usageStatus = 64;
constexpr double defaultWait = 30.0;
// Past this much unsent input, stop reading standard input until the helper
// takes some: its responses keep being read meanwhile, so neither side can
// block the other.
constexpr std::size_t maxUnsent = 1 << 20;

int usage() {
  std::fputs("usage: vellora-peer --socket PATH [--wait SECONDS]\n", stderr);
  return usageStatus;
}

int failure(const std::string& text) {
  std::fprintf(stderr, "vellora-peer: %s\n", text.c_str());
  return 1;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Counts the request lines the way the helper does: a line ends at a line
// feed, and an empty line gets no response.
class RequestCounter {
 public:
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        if (lineLength_ > 0) ++complete_;
        lineLength_ = 0;
      } else {
        ++lineLength_;
      }
    }
  }
  long complete() const { return complete_; }

 private:
  long complete_ = 0;
  std::size_t lineLength_ = 0;
};

// Events carry "event" and no "ok"; every other line is a response.
bool isEvent(std::string_view line) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  return value.is_object() && value.contains("event") && !value.contains("ok");
}

std::optional<double> parseSeconds(const std::string& text) {
  try {
    std::size_t used = 0;
    double value = std::stod(text, &used);
    if (used != text.size() || !(value >= 0)) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

int connectTo(const std::string& path, std::string& error) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    error = "socket path too long: " + path;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot create a socket: ") + std::strerror(errno);
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    error = "cannot connect to " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> path;
  double waitSeconds = defaultWait;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (i + 1 >= argc) return usage();
    if (word == "--socket" && !path) {
      path = argv[++i];
    } else if (word == "--wait") {
      auto seconds = parseSeconds(argv[++i]);
      if (!seconds) return failure("--wait takes a number of seconds, not " + std::string(argv[i]));
      waitSeconds = *seconds;
    } else {
      return usage();
    }
  }
  if (!path) return usage();

  std::string error;
  int helper = connectTo(*path, error);
  if (helper < 0) return failure(error);
  ::fcntl(helper, F_SETFL, ::fcntl(helper, F_GETFL) | O_NONBLOCK);

  RequestCounter requests;
  long responses = 0;
  bool inputOpen = true;
  std::string unsent;
  std::string received;
  std::optional<Clock::time_point> deadline;
  char buffer[65536];

  auto printLines = [&] {
    std::size_t start = 0;
    for (std::size_t feed; (feed = received.find('\n', start)) != std::string::npos; start = feed + 1) {
      std::string_view line(received.data() + start, feed - start);
      if (!writeAll(STDOUT_FILENO, std::string_view(received.data() + start, feed - start + 1))) return false;
      if (!line.empty() && !isEvent(line)) ++responses;
    }
    received.erase(0, start);
    return true;
  };

  for (;;) {
    if (!inputOpen && unsent.empty() && responses >= requests.complete()) break;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        return failure(std::to_string(responses) + " of " + std::to_string(requests.complete()) +
                       " responses arrived within " + std::to_string(waitSeconds) + " seconds");
      timeout = static_cast<int>(left);
    }
    pollfd fds[2] = {{helper, static_cast<short>(POLLIN | (unsent.empty() ? 0 : POLLOUT)), 0},
                     {STDIN_FILENO, POLLIN, 0}};
    nfds_t count = (inputOpen && unsent.size() < maxUnsent) ? 2 : 1;
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return failure(std::string("poll failed: ") + std::strerror(errno));
    }

    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(helper, buffer, sizeof(buffer), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (!received.empty()) received.push_back('\n');
        printLines();
        if (!inputOpen && unsent.empty() && responses >= requests.complete()) break;
        return failure("the helper closed the connection after " + std::to_string(responses) + " of " +
                       std::to_string(requests.complete()) + " responses" +
                       (inputOpen ? " before the end of input" : ""));
      }
      received.append(buffer, static_cast<std::size_t>(n));
      if (!printLines()) return failure("cannot write to standard output");
    }
    if ((fds[0].revents & POLLOUT) && !unsent.empty()) {
      ssize_t n = ::send(helper, unsent.data(), unsent.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN)
        return failure(std::string("cannot send to the helper: ") + std::strerror(errno));
      if (n > 0) unsent.erase(0, static_cast<std::size_t>(n));
    }
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        inputOpen = false;
        // A day is as good as forever here, and keeps the clock from overflowing.
        double seconds = std::min(waitSeconds, 86400.0);
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      } else {
        std::string_view bytes(buffer, static_cast<std::size_t>(n));
        requests.feed(bytes);
        unsent.append(bytes);
      }
    }
  }
  ::close(helper);
  return 0;
}
