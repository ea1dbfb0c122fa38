#include "server/PeerProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vellora::PeerProcess {
namespace {

// Variables that make the dynamic loader run code the executable does not
// carry, before any of its own runs.
constexpr std::string_view loaderVariables[] = {"LD_PRELOAD", "LD_AUDIT"};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The inode of the socket the kernel pairs with this one: the peer's end.
std::optional<std::uint32_t> peerInode(int socket) {
  struct stat own {};
  if (::fstat(socket, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
  Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;
  timeval limit{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
  message.request.udiag_show = UDIAG_SHOW_PEER;
  // No cookie: the inode alone names the socket.
  message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return std::nullopt;

  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = -1;
  do {
    n = ::recv(diag.get(), buffer, sizeof(buffer), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(buffer);
  auto length = static_cast<unsigned>(n);
  if (!NLMSG_OK(header, length) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  auto* found = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(*found)) || found->udiag_ino != message.request.udiag_ino)
    return std::nullopt;
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(found) + NLMSG_ALIGN(sizeof(*found)));
  auto left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*found)));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(attribute) < sizeof(std::uint32_t)) continue;
    std::uint32_t inode = 0;
    std::memcpy(&inode, RTA_DATA(attribute), sizeof(inode));
    return inode;
  }
  return std::nullopt;
}

bool holds(int procFd, const char* pid, const std::string& target) {
  std::string folder = std::string(pid) + "/fd";
  int fdFolder = ::openat(procFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Unreadable: a process of another user, which cannot have been handed
  // a descriptor of this user's peer without that peer's help.
  if (fdFolder < 0) return false;
  DIR* entries = ::fdopendir(fdFolder);
  if (!entries) {
    ::close(fdFolder);
    return false;
  }
  bool found = false;
  char link[64];
  while (dirent* entry = ::readdir(entries)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(fdFolder, entry->d_name, link, sizeof(link));
    if (n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), target.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(entries);
  return found;
}

}  // namespace

std::optional<std::string> environmentRefusal(std::string_view environ) {
  while (!environ.empty()) {
    std::size_t end = environ.find('\0');
    std::string_view entry = environ.substr(0, end);
    for (std::string_view name : loaderVariables)
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
        return "peer runs with " + std::string(name) + " set";
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<long> tracerOf(std::string_view status) {
  constexpr std::string_view key = "\nTracerPid:";
  std::size_t at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return number<long>(rest.substr(0, rest.find('\n')));
}

std::optional<unsigned long long> startTimeOf(std::string_view stat) {
  // The command name is in parentheses and may hold anything, ")" too: the
  // fields proper start after the last one.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 onwards; the start time is field 22.
  constexpr int startTimeIndex = 22 - 3;
  for (int index = 0;; ++index) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t end = rest.find_first_of(" \n");
    std::string_view field = rest.substr(0, end);
    if (field.empty()) return std::nullopt;
    if (index == startTimeIndex) return number<unsigned long long>(field);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::optional<std::string> read(pid_t pid, const char* name, std::size_t limit) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::vector<pid_t>> holdersOfPeerEnd(int socket) {
  auto inode = peerInode(socket);
  if (!inode) return std::nullopt;
  std::string target = "socket:[" + std::to_string(*inode) + "]";
  Descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return std::nullopt;
  int listing = ::dup(proc.get());
  DIR* processes = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!processes) {
    if (listing >= 0) ::close(listing);
    return std::nullopt;
  }
  std::vector<pid_t> holders;
  while (dirent* entry = ::readdir(processes)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
    auto pid = number<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    if (holds(proc.get(), entry->d_name, target)) holders.push_back(*pid);
  }
  ::closedir(processes);
  return holders;
}

}  // namespace vellora::PeerProcess
