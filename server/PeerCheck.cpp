#include "server/PeerCheck.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "server/PeerProcess.h"
#include "server/Signature.h"

// Older C library headers lack the option; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace vellora::PeerCheck {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The identifier of the trailer a file carries, read without verifying the
// signature: the helper's own file is what decides whom it trusts, and
// whoever could alter it could alter the check itself.
std::optional<signature::Trailer> ownTrailer() {
  Descriptor self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self.valid()) return std::nullopt;
  signature::Inspection inspection = signature::read(self.get());
  if (inspection.state != signature::Inspection::State::found) return std::nullopt;
  return inspection.trailer;
}

// A pidfd pins the connecting process itself, where a pid may be reused by
// another process once the peer exits. Fails with errno set; ESRCH means
// the peer has already gone.
int peerPidfd(int socket, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof(pidfd);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return pidfd;
  if (errno != ENOPROTOOPT && errno != EINVAL) return -1;
  // Kernels before 6.5: pin the pid as soon as we have it. The process the
  // pid names now is the one whose executable is checked below.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool isAlive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

// The requirement language, tokenised: words, quoted values and the three
// punctuation marks of the certificate clause.
struct Token {
  enum class Kind { word, quoted, punctuation } kind;
  std::string text;
};

std::optional<std::vector<Token>> tokenise(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  auto isWordChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
    } else if (c == '"') {
      std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      tokens.push_back({Token::Kind::quoted, std::string(text.substr(i + 1, close - i - 1))});
      i = close + 1;
    } else if (c == '[' || c == ']' || c == '=') {
      tokens.push_back({Token::Kind::punctuation, std::string(1, c)});
      ++i;
    } else if (isWordChar(c)) {
      std::size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start))});
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::optional<Requirement> requirement() {
    Requirement result;
    do {
      if (!clause(result)) return std::nullopt;
    } while (word("and"));
    if (position_ != tokens_.size()) return std::nullopt;
    return result;
  }

 private:
  bool clause(Requirement& into) {
    if (word("identifier")) {
      if (into.identifier) return false;
      return quoted(into.identifier);
    }
    if (word("anchor")) {
      if (into.anchored) return false;
      into.anchored = true;
      return word("apple") && word("generic");
    }
    if (word("certificate")) {
      if (into.team) return false;
      return word("leaf") && mark("[") && word("subject.OU") && mark("]") && mark("=") && quoted(into.team);
    }
    return false;
  }

  bool take(Token::Kind kind, std::string_view text) {
    if (position_ >= tokens_.size() || tokens_[position_].kind != kind || tokens_[position_].text != text) return false;
    ++position_;
    return true;
  }
  bool word(std::string_view text) { return take(Token::Kind::word, text); }
  bool mark(std::string_view text) { return take(Token::Kind::punctuation, text); }
  bool quoted(std::optional<std::string>& into) {
    if (position_ >= tokens_.size() || tokens_[position_].kind != Token::Kind::quoted) return false;
    into = tokens_[position_++].text;
    return true;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
};

}  // namespace

std::string peerIdentifierFor(const std::string& ownIdentifier) {
  static constexpr std::string_view from = ".computeruse";
  static constexpr std::string_view to = ".helper";
  std::string result;
  std::size_t start = 0;
  for (;;) {
    std::size_t found = ownIdentifier.find(from, start);
    if (found == std::string::npos) break;
    result.append(ownIdentifier, start, found - start);
    result.append(to);
    start = found + from.size();
  }
  result.append(ownIdentifier, start, std::string::npos);
  return result;
}

const std::string& peerIdentifier() {
  // Never destroyed: a peer may still be checked while the process ends.
  static const auto& identifier = *new std::string([] {
    auto own = ownTrailer();
    return peerIdentifierFor(own ? own->identifier : std::string());
  }());
  return identifier;
}

std::optional<std::string> ownTeamIdentifier() {
  auto own = ownTrailer();
  if (!own) return std::nullopt;
  return signature::teamIdentifier(own->publicKey);
}

std::string requirementText(const std::string& peerIdentifier, const std::optional<std::string>& team) {
  std::string text = "identifier \"" + peerIdentifier + "\"";
  if (team) text += " and anchor apple generic and certificate leaf[subject.OU] = \"" + *team + "\"";
  return text;
}

std::optional<Requirement> compileRequirement(const std::string& text) {
  auto tokens = tokenise(text);
  if (!tokens) return std::nullopt;
  return Parser(std::move(*tokens)).requirement();
}

std::string refusalFor(Validity validity) {
  switch (validity) {
    case Validity::valid:
      return {};
    case Validity::notSigned:
      return "peer signature does not match (not signed)";
    case Validity::damaged:
      return "peer signature does not match (damaged or altered)";
    case Validity::otherIdentifier:
      return "peer signature does not match (signed as another program)";
    case Validity::otherKey:
      return "peer signature does not match (signed by another key)";
    case Validity::tooLarge:
      return "peer executable is too large to check (over " + std::to_string(maxExecutableSize >> 20) + " MiB)";
  }
  return {};
}

Validity checkValidity(int fd, const Requirement& requirement) {
  signature::Inspection inspection = signature::read(fd);
  switch (inspection.state) {
    case signature::Inspection::State::absent:
      return Validity::notSigned;
    case signature::Inspection::State::malformed:
    case signature::Inspection::State::unreadable:
      return Validity::damaged;
    case signature::Inspection::State::found:
      break;
  }
  const signature::Trailer& trailer = inspection.trailer;
  // What the trailer claims is compared first: hashing is the one costly
  // step, and a file that claims the wrong signer is not worth it.
  if (requirement.identifier && trailer.identifier != *requirement.identifier) return Validity::otherIdentifier;
  if (requirement.team && signature::teamIdentifier(trailer.publicKey) != *requirement.team) return Validity::otherKey;
  if (trailer.contentSize > maxExecutableSize) return Validity::tooLarge;
  // The signature is checked whatever the requirement says, as the anchor
  // clause asks no more than that.
  if (!signature::verify(fd, trailer)) return Validity::damaged;
  return Validity::valid;
}

namespace {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

std::optional<FileIdentity> identityOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

constexpr std::size_t maxEnvironmentSize = std::size_t{8} << 20;
constexpr std::size_t maxProcTextSize = 64 << 10;

std::optional<unsigned long long> startTime(pid_t pid) {
  auto stat = PeerProcess::read(pid, "stat", maxProcTextSize);
  return stat ? PeerProcess::startTimeOf(*stat) : std::nullopt;
}

// Whether something else runs inside the process: an LD_PRELOAD or
// LD_AUDIT library, or a tracer that can write its memory.
std::optional<std::string> foreignCodeIn(pid_t pid) {
  auto environment = PeerProcess::read(pid, "environ", maxEnvironmentSize);
  if (!environment) return "peer environment cannot be read";
  if (auto refusal = PeerProcess::environmentRefusal(*environment)) return refusal;
  auto status = PeerProcess::read(pid, "status", maxProcTextSize);
  auto tracer = status ? PeerProcess::tracerOf(*status) : std::nullopt;
  if (!tracer) return "peer status cannot be read";
  if (*tracer != 0) return "peer is being traced";
  return std::nullopt;
}

Outcome check(int socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
    return Outcome::refuse("no peer audit token");
  const pid_t pid = credentials.pid;
  Descriptor pidfd(peerPidfd(socket, pid));
  if (!pidfd.valid()) return Outcome::refuse(errno == ESRCH ? "peer code not found" : "no peer audit token");

  // Open first, then make sure the pinned process still lives: if it had
  // exited, its pid could name another program by now, and the file opened
  // would be that program's.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  auto started = startTime(pid);
  Descriptor code(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!code.valid() || !started || !isAlive(pidfd.get())) return Outcome::refuse("peer code not found");
  auto runs = identityOf(code.get());
  if (!runs) return Outcome::refuse("peer code not found");

  if (auto foreign = foreignCodeIn(pid)) return Outcome::refuse(*foreign);

  auto requirement = compileRequirement(requirementText(peerIdentifier(), ownTeamIdentifier()));
  if (!requirement) return Outcome::refuse("bad requirement");

  Validity validity = checkValidity(code.get(), *requirement);
  if (validity != Validity::valid) return Outcome::refuse(refusalFor(validity));

  // The signature speaks for the process only if that process alone holds
  // the connection and still runs what was checked: a program that
  // connected, forked and then exec'd the signed one must not be served
  // through the descriptor its child kept.
  auto holders = PeerProcess::holdersOfPeerEnd(socket);
  if (!holders) return Outcome::refuse("cannot tell which processes hold the peer's connection");
  for (pid_t holder : *holders)
    if (holder != pid) return Outcome::refuse("another process holds the peer's connection");
  if (startTime(pid) != started || identityOf(exe) != runs || !isAlive(pidfd.get()))
    return Outcome::refuse("peer changed while it was checked");
  if (auto foreign = foreignCodeIn(pid)) return Outcome::refuse(*foreign);
  return Outcome::accept();
}

}  // namespace

Outcome verify(int socket) {
  try {
    return check(socket);
  } catch (...) {
    // Only allocation can fail here; a check that cannot run refuses.
    return Outcome::refuse("peer check failed");
  }
}

}  // namespace vellora::PeerCheck
