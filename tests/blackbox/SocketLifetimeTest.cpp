// The socket file over the helper's life as the host sees it: what may be
// at the path beforehand, who removes it, and the endings a person or the
// system brings (signals, running out of descriptors).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/blackbox/Harness.h"

namespace vellora::blackbox {
namespace {

namespace fs = std::filesystem;
const std::string hello = "{\"op\":\"hello\",\"id\":1}\n";

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(SocketPath, SomethingThatIsNotASocketIsLeftAloneAndStartUpFails) {
  static const struct {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"a file", [](const std::string& p) { std::ofstream(p) << "a person's notes"; }},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }},
      {"a link", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    std::string path = folder / "s";
    c.make(path);
    ino_t before = inodeOf(path);
    auto helper = startHelper(path);
    EXPECT_EQ(helper->waitExit(soon()), 1);
    EXPECT_EQ(helper->allError(), "VelloraComputerUse: not replacing " + path + ": it exists and is not a socket\n");
    EXPECT_EQ(inodeOf(path), before);
  }
  TempFolder folder;
  std::string path = folder / "s";
  std::ofstream(path) << "a person's notes";
  startHelper(path)->waitExit(soon());
  std::stringstream kept;
  kept << std::ifstream(path).rdbuf();
  EXPECT_EQ(kept.str(), "a person's notes");
}

TEST(SocketPath, EndingSignalsEndAsADisconnectDoes) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool served : {false, true}) {
      SCOPED_TRACE(std::string(::strsignal(signal)) + (served ? ", serving" : ", waiting"));
      TempFolder folder;
      std::string socket = folder / "s";
      auto helper = startHelper(socket);
      ASSERT_TRUE(waitForPath(socket, true, soon()));
      std::unique_ptr<Peer> peer;
      if (served) {
        peer = std::make_unique<Peer>(socket);
        peer->send(hello);
        ASSERT_TRUE(peer->readLine());
      }
      ASSERT_EQ(::kill(helper->pid(), signal), 0);
      EXPECT_EQ(helper->waitExit(soon()), 0);
      EXPECT_TRUE(waitForPath(socket, false, Clock::now()));
      if (peer) {
        EXPECT_EQ(peer->readToEnd(), "");
      }
      EXPECT_EQ(helper->allError(), "");
    }
  }
}

// An older helper on the same path whose time is up must leave the newer
// helper's socket in place.
TEST(SocketPath, AnOlderHelperRemovesOnlyItsOwnSocket) {
  TempFolder folder;
  std::string socket = folder / "s";
  auto older = startHelper(socket);
  ASSERT_TRUE(waitForPath(socket, true, soon()));
  ino_t first = inodeOf(socket);
  auto newer = startHelper(socket);
  for (auto end = soon(); inodeOf(socket) == first && Clock::now() < end;) ASSERT_TRUE(waitForPath(socket, true, end));
  ino_t second = inodeOf(socket);
  ASSERT_NE(second, first);

  ASSERT_EQ(::kill(older->pid(), SIGTERM), 0);
  EXPECT_EQ(older->waitExit(soon()), 0);
  EXPECT_EQ(inodeOf(socket), second);

  Peer peer(socket);
  peer.send(hello);
  EXPECT_TRUE(peer.readLine());
  peer.close();
  EXPECT_EQ(newer->waitExit(soon()), 0);
  EXPECT_TRUE(waitForPath(socket, false, Clock::now()));
}

// The lowest descriptor number a process could get next.
int lowestFreeDescriptor(pid_t pid) {
  std::vector<bool> used;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    auto n = static_cast<std::size_t>(std::stoul(entry.path().filename().string()));
    if (n >= used.size()) used.resize(n + 1);
    used[n] = true;
  }
  int lowest = 0;
  while (static_cast<std::size_t>(lowest) < used.size() && used[lowest]) ++lowest;
  return lowest;
}

TEST(SocketPath, APeerWaitingWhileTheHelperIsOutOfDescriptorsIsServedOnceItHasSome) {
  TempFolder folder;
  std::string socket = folder / "s";
  auto helper = startHelper(socket);
  ASSERT_TRUE(waitForPath(socket, true, soon()));
  rlimit before{};
  ASSERT_EQ(::prlimit(helper->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit exhausted = before;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(helper->pid()));
  ASSERT_EQ(::prlimit(helper->pid(), RLIMIT_NOFILE, &exhausted, nullptr), 0);

  Peer peer(socket);
  peer.send(hello);
  // Every accept fails now; the connection waits in the backlog.
  EXPECT_FALSE(peer.readLine(within(std::chrono::milliseconds(300))));
  ASSERT_EQ(::prlimit(helper->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  auto line = peer.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(nlohmann::json::parse(*line)["id"], 1);
  peer.close();
  EXPECT_EQ(helper->waitExit(soon()), 0);
}

}  // namespace
}  // namespace vellora::blackbox
