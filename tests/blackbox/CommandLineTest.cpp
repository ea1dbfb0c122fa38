// Start-up as the host sees it: the command line, the socket folder checks
// and the socket the helper leaves for its peer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "tests/blackbox/Harness.h"

namespace vellora::blackbox {
namespace {

TEST(CommandLine, MissingOrValuelessSocketIsAUsageError) {
  static const std::vector<std::string> cases[] = {
      {},
      {"--socket"},
      {"--verbose", "x", "--socket"},
      {"-socket", "/tmp/x"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    auto helper = runHelper(arguments);
    EXPECT_EQ(helper->waitExit(soon()), 64);
    EXPECT_EQ(helper->allError(), usageText);
  }
}

TEST(CommandLine, FirstSocketWinsAndOtherArgumentsAreIgnored) {
  TempFolder folder;
  std::string first = folder / "first", second = folder / "second";
  auto helper = runHelper({"-v", "--socket", first, "--socket", second, "extra"});
  ASSERT_NO_FATAL_FAILURE(expectServedOnce(*helper, first));
  EXPECT_FALSE(waitForPath(second, Presence::Present, Clock::now()));
  EXPECT_EQ(helper->allError(), "");
}

TEST(CommandLine, OptionWordAfterSocketIsTakenAsThePath) {
  // "--foo" has no folder part: the empty folder cannot be examined.
  auto helper = runHelper({"--socket", "--foo"});
  EXPECT_EQ(helper->waitExit(soon()), 1);
  EXPECT_EQ(helper->allError(), "VelloraComputerUse: stat failed: No such file or directory\n");
}

TEST(SocketFolder, RefusesFoldersOthersCanReachOrOwn) {
  static const struct {
    mode_t mode;
    uid_t owner;  // 0: leave as created
    const char* reason;
  } cases[] = {
      {0750, 0, "not 0700"}, {0710, 0, "not 0700"}, {0701, 0, "not 0700"},
      {0770, 0, "not 0700"}, {0777, 0, "not 0700"}, {0700, 65534, "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + std::string(" mode ") + std::to_string(c.mode));
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), c.mode), 0);
    if (c.owner != 0 && ::chown(folder.path().c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      ADD_FAILURE() << "this test needs to hand a folder to another user (run as root)";
      continue;
    }
    auto helper = startHelper(folder / "s");
    EXPECT_EQ(helper->waitExit(soon()), 1);
    EXPECT_EQ(helper->allError(), std::string("VelloraComputerUse: socket folder is not safe: ") + c.reason + "\n");
    EXPECT_FALSE(waitForPath(folder / "s", Presence::Present, Clock::now()));
  }
}

TEST(SocketFolder, PathsUpTo103BytesBind) {
  TempFolder folder;
  std::string prefix = folder.path() + "/";
  std::string fits = prefix + std::string(103 - prefix.size(), 'a');
  std::string tooLong = prefix + std::string(104 - prefix.size(), 'b');
  ASSERT_EQ(fits.size(), 103u);

  auto refused = startHelper(tooLong);
  EXPECT_EQ(refused->waitExit(soon()), 1);
  EXPECT_EQ(refused->allError(), "VelloraComputerUse: socket folder is not safe: socket path too long\n");

  auto helper = startHelper(fits);
  expectServedOnce(*helper, fits);
}

TEST(SocketFolder, ReplacesAStaleSocketAndKeepsItPrivate) {
  TempFolder folder;
  std::string path = folder / "s";
  // What a helper that was killed leaves behind: a socket file no one
  // listens on.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(stale);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  auto helper = startHelper(path);
  Peer peer(path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  peer.send("{\"op\":\"hello\",\"id\":1}\n");
  EXPECT_TRUE(peer.readLine());
  peer.close();
  EXPECT_EQ(helper->waitExit(soon()), 0);
}

}  // namespace
}  // namespace vellora::blackbox
