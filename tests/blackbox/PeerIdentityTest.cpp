// Who gets in beyond the signature: a signed peer that runs foreign code
// (LD_PRELOAD, LD_AUDIT, a tracer), a connection that another process also
// holds, and a decoy too large to check. Each is turned away with a reason,
// and the accept loop goes on to serve this (signed) program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "server/Signature.h"
#include "tests/blackbox/Harness.h"

namespace vellora::blackbox {
namespace {

using nlohmann::json;

const std::string refusedPrefix = "VelloraComputerUse: refused a peer: ";

// A copy of vellora-peer that claims, after a hole of `size` bytes, to be
// signed as the build's peer with the build's key. The loader ignores
// everything past its segments, so it runs; only hashing it would take long.
std::string decoy(const TempFolder& folder, std::uint64_t size) {
  int fd = ::open(peerBinary, O_RDONLY | O_CLOEXEC);
  signature::Inspection real = signature::read(fd);
  ::close(fd);
  if (real.state != signature::Inspection::State::found) throw std::runtime_error("vellora-peer is not signed");
  std::string path = folder / "decoy";
  std::filesystem::copy_file(peerBinary, path);
  std::filesystem::resize_file(path, real.trailer.contentSize);
  std::string trailer = real.trailer.identifier;
  trailer.append(reinterpret_cast<const char*>(real.trailer.publicKey.data()), signature::publicKeySize);
  trailer.append(signature::signatureSize, '\0');
  for (std::uint32_t v : {static_cast<std::uint32_t>(real.trailer.identifier.size()), std::uint32_t{1}})
    for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>(v >> (8 * i)));
  trailer += "VLRSIG\r\n";
  fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ssize_t written = ::pwrite(fd, trailer.data(), trailer.size(), static_cast<off_t>(size));
  ::close(fd);
  if (written != static_cast<ssize_t>(trailer.size())) throw std::runtime_error("cannot write the decoy");
  return path;
}

TEST(PeerIdentity, SignedPeersRunningForeignCodeOrTooLargeToCheckAreRefused) {
  static const struct {
    const char* what;
    std::function<std::pair<std::string, std::vector<std::string>>(const TempFolder&)> command;
    const char* reason;
  } cases[] = {
      {"LD_PRELOAD",
       [](const TempFolder&) -> std::pair<std::string, std::vector<std::string>> {
         return {"/usr/bin/env", {"LD_PRELOAD=libm.so.6", peerBinary}};
       },
       "peer runs with LD_PRELOAD set"},
      {"LD_AUDIT",
       [](const TempFolder&) -> std::pair<std::string, std::vector<std::string>> {
         return {"/usr/bin/env", {"LD_AUDIT=libm.so.6", peerBinary}};
       },
       "peer runs with LD_AUDIT set"},
      {"traced",
       [](const TempFolder&) -> std::pair<std::string, std::vector<std::string>> {
         return {"/usr/bin/strace", {"-f", "-o", "/dev/null", peerBinary}};
       },
       "peer is being traced"},
      // 64 GiB of hole: hashed, it would hold the accept loop for minutes.
      {"decoy",
       [](const TempFolder& f) -> std::pair<std::string, std::vector<std::string>> {
         return {decoy(f, std::uint64_t{64} << 30), {}};
       },
       "peer executable is too large to check (over 256 MiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    std::string socket = folder / "s";
    auto helper = startHelper(socket);
    ASSERT_TRUE(waitForPath(socket, Presence::Present, soon()));
    auto [program, arguments] = c.command(folder);
    for (const char* word : {"--socket", socket.c_str(), "--wait", "10"}) arguments.emplace_back(word);
    Process refused(program, arguments);
    refused.writeInput(hello);
    refused.closeInput();
    std::string expected = refusedPrefix + c.reason + "\n";
    EXPECT_EQ(helper->errorUntil("\n", soon()), expected);
    EXPECT_NE(refused.waitExit(soon()), 0);
    EXPECT_EQ(refused.allOutput(), "");
    ASSERT_NO_FATAL_FAILURE(expectServedOnce(*helper, socket));
    EXPECT_EQ(helper->allError(), expected);
  }
}

std::string exeOf(pid_t pid) {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).string();
}

// An unsigned program connects, forks, and exec's the signed peer; its
// child keeps the connection and talks on it.
TEST(PeerIdentity, AChildHoldingTheConnectionOfAProgramThatBecameThePeerIsRefused) {
  TempFolder folder;
  std::string socket = folder / "s";
  auto helper = startHelper(socket);
  ASSERT_TRUE(waitForPath(socket, Presence::Present, soon()));
  // Held still, the helper looks at the connection only once the program
  // behind it has become the signed peer.
  ASSERT_EQ(::kill(helper->pid(), SIGSTOP), 0);

  int input[2], output[2], report[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.data(), socket.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(126);
    if (::fork() == 0) {
      // The child: asks, and reports whatever it is answered.
      for (int unused : {input[0], input[1], output[0], output[1], report[0]}) ::close(unused);
      [[maybe_unused]] ssize_t sent = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof(buffer))) > 0)
        if (::write(report[1], buffer, static_cast<std::size_t>(n)) != n) break;
      ::_exit(0);
    }
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::execl(peerBinary, peerBinary, "--socket", socket.c_str(), "--wait", "10", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  ::close(report[1]);
  std::string peerPath = std::filesystem::canonical(peerBinary).string();
  harness::eventually([&] { return exeOf(parent) == peerPath; });
  ASSERT_EQ(exeOf(parent), peerPath);
  ASSERT_EQ(::kill(helper->pid(), SIGCONT), 0);

  EXPECT_EQ(helper->errorUntil("\n", soon()), refusedPrefix + "another process holds the peer's connection\n");
  // The child hears nothing but the end of the stream.
  std::string heard;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof(buffer))) > 0) heard.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  EXPECT_EQ(heard, "");

  // The signed peer's own connection is served; it ends with its input.
  ASSERT_EQ(::write(input[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  std::string answer;
  pollfd ready{output[0], POLLIN, 0};
  while (answer.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) > 0 &&
         (n = ::read(output[0], buffer, sizeof(buffer))) > 0)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(output[0]);
  ASSERT_NE(answer.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse(answer.substr(0, answer.find('\n')))["id"], 1);
  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(helper->waitExit(soon()), 0);
  EXPECT_EQ(helper->allError(), refusedPrefix + "another process holds the peer's connection\n");
}

}  // namespace
}  // namespace vellora::blackbox
