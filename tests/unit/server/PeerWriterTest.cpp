// The peer writer over a real socket pair: lines sent at once by their
// callers and lines queued for the writer's thread reach the peer whole and
// in the order they were pushed.
#include "server/PeerWriter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vellora {
namespace {

struct SocketPair {
  int ours = -1, peer = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) ours = fds[0], peer = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
};

// Everything the peer gets until the writer's side shuts down or closes.
std::vector<std::string> readLines(int fd) {
  std::vector<std::string> lines;
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  return lines;
}

// "<sender> <number> " and then filler, so a line cut short, joined to
// another or out of its place shows.
std::string lineOf(int sender, int number, std::size_t size) {
  std::string line = std::to_string(sender) + " " + std::to_string(number) + " ";
  line.resize(size, static_cast<char>('a' + (number % 26)));
  return line;
}

TEST(PeerWriterTest, LinesFromSeveralSendersArriveWholeAndInEachSendersOrder) {
  // Lines larger than the socket's buffer make the first send stop part way
  // while the peer is not reading yet, and others queue behind its rest.
  struct Case {
    const char* what;
    bool peerReadsAlong;
  };
  for (const Case& c : {Case{"peer reading only once all is pushed", false}, Case{"peer reading along", true}}) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    const std::size_t sizes[] = {40, 300'000, 7, 120'000, 1};
    constexpr int senders = 4, perSender = 60;
    std::vector<std::string> got;
    std::thread reader;
    if (c.peerReadsAlong) reader = std::thread([&] { got = readLines(pair.peer); });
    {
      PeerWriter writer(pair.ours, PeerWriter::Limits{});
      std::vector<std::thread> threads;
      for (int s = 0; s < senders; ++s)
        threads.emplace_back([&writer, s, &sizes] {
          for (int i = 0; i < perSender; ++i) writer.push(lineOf(s, i, sizes[(i + s) % 5]) + "\n");
        });
      for (auto& t : threads) t.join();
      if (!c.peerReadsAlong) reader = std::thread([&] { got = readLines(pair.peer); });
      writer.finish();
    }
    ::shutdown(pair.ours, SHUT_WR);
    reader.join();

    ASSERT_EQ(got.size(), std::size_t{senders * perSender});
    std::map<int, int> next;
    for (const std::string& line : got) {
      int sender = std::stoi(line);
      int number = next[sender]++;
      ASSERT_EQ(line, lineOf(sender, number, sizes[(number + sender) % 5]));
    }
  }
}

TEST(PeerWriterTest, APeerThatHasGoneCutsTheWriterOffAndLaterLinesAreDropped) {
  SocketPair pair;
  ASSERT_GE(pair.ours, 0);
  PeerWriter writer(pair.ours, PeerWriter::Limits{});
  ::close(pair.peer);
  pair.peer = -1;
  writer.push("nobody reads this\n");
  EXPECT_TRUE(writer.cutOff());
  EXPECT_FALSE(writer.waitForRoom());
  writer.push("nor this\n");
  writer.finish();
  // Shut down both ways, as the server's reader is told of a peer's hang-up.
  char byte;
  EXPECT_EQ(::read(pair.ours, &byte, 1), 0);
}

}  // namespace
}  // namespace vellora
