// What the peer check learns about the process behind a connection: the
// parsing of its /proc files, and who holds the other end of a socket, over
// real sockets and a real child process.
#include "server/PeerProcess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vellora {
namespace {

using namespace std::string_literals;

TEST(PeerEnvironment, LoaderVariablesThatRunForeignCodeAreRefused) {
  static const struct {
    std::string environ;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"HOME=/root\0PATH=/bin\0"s, nullptr},
      {""s, nullptr},
      {"LD_PRELOAD=/tmp/evil.so\0"s, "peer runs with LD_PRELOAD set"},
      {"HOME=/root\0LD_AUDIT=/tmp/a.so\0"s, "peer runs with LD_AUDIT set"},
      // Set but empty still names the variable to the loader's parser.
      {"LD_PRELOAD=\0"s, "peer runs with LD_PRELOAD set"},
      // The last entry may lack its terminator.
      {"A=1\0LD_PRELOAD=x"s, "peer runs with LD_PRELOAD set"},
      // Only the variables themselves, not look-alikes or values.
      {"LD_PRELOADX=1\0MY_LD_PRELOAD=1\0X=LD_PRELOAD=1\0LD_LIBRARY_PATH=/x\0"s, nullptr},
      {"LD_PRELOAD\0"s, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environ);
    auto refusal = PeerProcess::environmentRefusal(c.environ);
    if (c.refusal) {
      EXPECT_EQ(refusal, c.refusal);
    } else {
      EXPECT_FALSE(refusal);
    }
  }
}

TEST(PeerStatus, ReadsTheTracerAndTheStartTime) {
  EXPECT_EQ(PeerProcess::tracerOf("Name:\tx\nState:\tS\nTracerPid:\t0\nUid:\t0\n"), 0);
  EXPECT_EQ(PeerProcess::tracerOf("Name:\tx\nTracerPid:\t4242\n"), 4242);
  EXPECT_FALSE(PeerProcess::tracerOf("Name:\tx\n"));
  EXPECT_FALSE(PeerProcess::tracerOf("Name:\tx\nTracerPid:\tabc\n"));

  // Fields 3..21 then the start time; the name may hold ") (" and spaces.
  std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21\n";
  EXPECT_EQ(PeerProcess::startTimeOf("42 (peer)" + fields), 987654u);
  EXPECT_EQ(PeerProcess::startTimeOf("42 (a) (b c)" + fields), 987654u);
  EXPECT_FALSE(PeerProcess::startTimeOf("42 (peer) S 1 2 3\n"));
  EXPECT_FALSE(PeerProcess::startTimeOf("no parentheses"));

  // This process's own files read the same way.
  auto status = PeerProcess::read(::getpid(), "status", 1 << 16);
  ASSERT_TRUE(status);
  EXPECT_TRUE(PeerProcess::tracerOf(*status));
  auto stat = PeerProcess::read(::getpid(), "stat", 1 << 16);
  ASSERT_TRUE(stat);
  EXPECT_TRUE(PeerProcess::startTimeOf(*stat));
  EXPECT_FALSE(PeerProcess::read(::getpid(), "stat", 4));
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(PeerHolders, NamesEveryProcessThatHoldsTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto alone = PeerProcess::holdersOfPeerEnd(pair[0]);
  ASSERT_TRUE(alone) << "the kernel's unix socket diagnostics are not available";
  EXPECT_EQ(*alone, std::vector<pid_t>{::getpid()});

  // A child that inherits the other end holds it too, as the child of a
  // program that connected and then exec'd the signed one would.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    char byte;
    [[maybe_unused]] ssize_t n = ::read(gate[0], &byte, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  auto shared = PeerProcess::holdersOfPeerEnd(pair[0]);
  ::close(gate[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(shared);
  EXPECT_EQ(sorted(*shared), sorted({::getpid(), child}));

  // The end asked about is not counted: only its partner.
  ::close(pair[1]);
  auto closed = PeerProcess::holdersOfPeerEnd(pair[0]);
  EXPECT_TRUE(!closed || closed->empty());
  ::close(pair[0]);

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  EXPECT_FALSE(PeerProcess::holdersOfPeerEnd(pipe[0]));
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
}  // namespace vellora
