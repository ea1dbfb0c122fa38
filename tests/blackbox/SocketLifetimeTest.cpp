// The socket file over the helper's life as the host sees it: what may be
// at the path beforehand, who removes it, and the endings a person or the
// system brings (signals).
#include <gtest/gtest.h>
#include <signal.h>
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
      ASSERT_TRUE(waitForPath(socket, Presence::Present, soon()));
      std::unique_ptr<Peer> peer;
      if (served) {
        peer = std::make_unique<Peer>(socket);
        peer->send(hello);
        ASSERT_TRUE(peer->readLine());
      }
      ASSERT_EQ(::kill(helper->pid(), signal), 0);
      EXPECT_EQ(helper->waitExit(soon()), 0);
      EXPECT_TRUE(waitForPath(socket, Presence::Absent, Clock::now()));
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
  ASSERT_TRUE(waitForPath(socket, Presence::Present, soon()));
  ino_t first = inodeOf(socket);
  auto newer = startHelper(socket);
  // The newer one replaces the file: gone for a moment, then its own.
  ino_t second = first;
  for (auto end = soon(); (second == first || second == 0) && Clock::now() < end; second = inodeOf(socket))
    waitForPath(socket, Presence::Present, end);
  ASSERT_NE(second, first);
  ASSERT_NE(second, 0u);

  ASSERT_EQ(::kill(older->pid(), SIGTERM), 0);
  EXPECT_EQ(older->waitExit(soon()), 0);
  EXPECT_EQ(inodeOf(socket), second);

  ASSERT_NO_FATAL_FAILURE(expectServedOnce(*newer, socket));
  EXPECT_TRUE(waitForPath(socket, Presence::Absent, Clock::now()));
}

}  // namespace
}  // namespace vellora::blackbox
