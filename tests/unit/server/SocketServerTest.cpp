// The socket server over real unix sockets, with the peer check replaced and
// the main loop, background queue and clock simulated.
#include "server/SocketServer.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/sim/SimDesktop.h"
#include "session/Session.h"
#include "tests/unit/session/FakePresenter.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;

std::string makeFolder(mode_t mode) {
  char pattern[] = "/tmp/vellora-server-XXXXXX";
  char* dir = ::mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  ::chmod(dir, mode);
  return dir;
}

class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() { close(); }
  bool connected() const { return connected_; }
  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // One line without its line feed; empty on end of stream or the 10 s
  // receive limit.
  std::string readLine() {
    for (;;) {
      auto feed = buffer_.find('\n');
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return line;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the peer closed (or sent nothing more) before the deadline.
  bool atEnd() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  // Waits (10 s at most) until at least this many bytes wait unread.
  bool waitForUnread(int bytes) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < end;) {
      int unread = 0;
      if (::ioctl(fd_, FIONREAD, &unread) == 0 && unread >= bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

class SocketServerTest : public ::testing::Test {
 protected:
  sim::SimDesktop desktop;
  Platform platform = desktop.platform();
  testing::RecordingOverlay overlay;
  testing::RecordingGuide guide;
  std::shared_ptr<Session> session = Session::create(platform, overlay, guide);
  std::string folder = makeFolder(0700);
  std::string path = folder + "/helper.sock";
  std::mutex linesLock;
  std::vector<std::string> diagnosticLines;
  std::atomic<int> verifications{0};
  // How many of the next peers the check refuses, and with which reason.
  std::atomic<int> refusals{0};
  const char* refusal = "peer code not found";
  std::thread serving;
  // Runs on the serving thread once a peer has connected, before its first
  // byte is read.
  std::function<void()> beforeServing;

  ~SocketServerTest() override {
    if (serving.joinable()) serving.join();
    fs::remove_all(folder);
  }

  std::shared_ptr<SocketServer> makeServer(const std::string& at) {
    return SocketServer::create(
        at, session, platform,
        [this](int) {
          ++verifications;
          if (beforeServing) beforeServing();
          if (refusals.fetch_sub(1) > 0) return PeerCheck::Outcome::refuse(refusal);
          return PeerCheck::Outcome::accept();
        },
        [this](std::string_view bytes) {
          std::scoped_lock hold(linesLock);
          diagnosticLines.emplace_back(bytes);
        });
  }
  std::shared_ptr<SocketServer> startServing() {
    auto server = makeServer(path);
    server->listen();
    serving = std::thread([server] { server->serve(); });
    return server;
  }
  std::vector<std::string> diagnostics() {
    std::scoped_lock hold(linesLock);
    return diagnosticLines;
  }
  std::string listenError(const std::string& at) {
    try {
      makeServer(at)->listen();
    } catch (const ServerError& e) {
      return e.description();
    }
    return "";
  }
};

TEST_F(SocketServerTest, RefusesFoldersOthersCanReach) {
  static const struct {
    mode_t mode;
    const char* error;
  } cases[] = {
      {0700, ""},
      {0500 | 0200, ""},
      {0710, "socket folder is not safe: not 0700"},
      {0750, "socket folder is not safe: not 0700"},
      {0701, "socket folder is not safe: not 0700"},
      {0777, "socket folder is not safe: not 0700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::chmod(folder.c_str(), c.mode);
    EXPECT_EQ(listenError(path), c.error);
  }
}

TEST_F(SocketServerTest, RefusesAFolderOwnedBySomeoneElse) {
  uid_t other = ::getuid() == 0 ? 65534 : 0;
  if (::chown(folder.c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give the folder away";
  EXPECT_EQ(listenError(path), "socket folder is not safe: owned by another user");
}

TEST_F(SocketServerTest, ReportsMissingFoldersAndOverlongPaths) {
  EXPECT_EQ(listenError("helper.sock"), "stat failed: No such file or directory");
  EXPECT_EQ(listenError(folder + "/missing/helper.sock"), "stat failed: No such file or directory");

  std::string base = folder + "/";
  std::string fits = base + std::string(103 - base.size(), 's');
  std::string over = fits + "s";
  EXPECT_EQ(listenError(fits), "");
  EXPECT_EQ(listenError(over), "socket folder is not safe: socket path too long");
}

TEST_F(SocketServerTest, FolderOfFollowsThePathRules) {
  static const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/tmp/a/helper.sock", "/tmp/a"},
      {"/tmp/a/", "/tmp"},
      {"/helper.sock", "/"},
      {"helper.sock", ""},
      {"/", "/"},
      {"a/b", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SocketServer::folderOf(c.path), c.folder);
  }
}

// What a helper that was killed leaves behind: a socket file no one
// listens on.
void bindStaleSocket(const std::string& at) {
  int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", at.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(stale);
}

ino_t inodeOf(const std::string& at) {
  struct stat info {};
  return ::lstat(at.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(SocketServerTest, ReplacesAStaleSocketAndBindsOwnerOnly) {
  bindStaleSocket(path);
  makeServer(path)->listen();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SocketServerTest, NeverRemovesWhatIsNotASocket) {
  static const struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a regular file", [](const std::string& at) { std::ofstream(at) << "a person's data"; }},
      {"a folder", [](const std::string& at) { fs::create_directory(at); }},
      {"a link to a socket",
       [this](const std::string& at) {
         bindStaleSocket(folder + "/real.sock");
         fs::create_symlink(folder + "/real.sock", at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(path);
    ino_t before = inodeOf(path);
    EXPECT_EQ(listenError(path), "not replacing " + path + ": it exists and is not a socket");
    EXPECT_EQ(inodeOf(path), before);
    fs::remove_all(path);
  }
}

TEST_F(SocketServerTest, CutsLinesAcrossReadsAndAnswersEachInOrder) {
  auto server = startServing();
  Client client(path);
  ASSERT_TRUE(client.connected());

  client.write(R"({"op":"permissions","id":1})"
               "\n"
               R"({"op":"permissions","id":2})"
               "\n");
  client.write(R"({"op":"permi)");
  client.write(R"(ssions","id":3})");
  client.write("\n\n\n");
  client.write(R"({"op":"permissions","id":4})"
               "\r\n");
  client.write("\r\n");
  std::string big = R"({"op":"permissions","pad":")" + std::string(200000, 'x') +
                    R"(","id":5})"
                    "\n";
  client.write(big);

  for (int id = 1; id <= 4; ++id) {
    Json r = Json::parse(client.readLine());
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["ok"], true);
  }
  EXPECT_EQ(Json::parse(client.readLine()), protocol::unreadable());
  EXPECT_EQ(Json::parse(client.readLine())["id"], 5);

  client.write(R"({"op":"permissions","id":6})");  // never terminated
  client.close();
  serving.join();

  EXPECT_FALSE(fs::exists(path));
  desktop.loop.runUntilIdle();
  EXPECT_TRUE(desktop.loop.quitRequested());
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"hide"}));
  EXPECT_TRUE(diagnostics().empty());
}

TEST_F(SocketServerTest, QuitsWhenNoVerifiedPeerArrivesWithinThirtySeconds) {
  refusals = 1;
  auto server = startServing();
  // A second name for the socket outlives the removal, so the test can end
  // the server thread afterwards.
  std::string kept = folder + "/kept.sock";
  ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
  {
    Client refused(path);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.atEnd());
  }
  desktop.loop.advance(29.9);
  EXPECT_FALSE(desktop.loop.quitRequested());
  EXPECT_TRUE(fs::exists(path));
  desktop.loop.advance(0.1);
  desktop.loop.runUntilIdle();
  EXPECT_TRUE(desktop.loop.quitRequested());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(diagnostics(), (std::vector<std::string>{"VelloraComputerUse: refused a peer: peer code not found\n",
                                                     "VelloraComputerUse: no verified peer connected; quitting\n"}));

  // The process would be gone here; a served peer that leaves lets the
  // server thread finish.
  Client last(kept);
  ASSERT_TRUE(last.connected());
  last.close();
}

TEST_F(SocketServerTest, ServesThePeerAfterARefusedOneAndNeverASecond) {
  refusals = 1;
  refusal = "bad requirement";
  auto server = startServing();
  {
    Client refused(path);
    EXPECT_TRUE(refused.atEnd());
  }
  Client first(path);
  first.write(R"({"op":"hello","id":1})"
              "\n");
  EXPECT_EQ(Json::parse(first.readLine())["id"], 1);

  Client second(path);
  second.write(R"({"op":"hello","id":2})"
               "\n");
  first.write(R"({"op":"hello","id":3})"
              "\n");
  EXPECT_EQ(Json::parse(first.readLine())["id"], 3);
  EXPECT_EQ(verifications, 2);

  // After 30 s the served peer keeps its connection.
  desktop.loop.advance(31);
  EXPECT_FALSE(desktop.loop.quitRequested());

  first.close();
  serving.join();
  EXPECT_EQ(verifications, 2);
  desktop.loop.runUntilIdle();
  EXPECT_TRUE(desktop.loop.quitRequested());
  EXPECT_EQ(diagnostics(), (std::vector<std::string>{"VelloraComputerUse: refused a peer: bad requirement\n"}));
}

TEST_F(SocketServerTest, EventsFromOtherThreadsNeverSplitAResponseLine) {
  auto server = startServing();
  Client client(path);
  ASSERT_TRUE(client.connected());
  client.write(R"({"op":"hello","id":0})"
               "\n");
  ASSERT_FALSE(client.readLine().empty());

  constexpr int requests = 300;
  constexpr int eventCount = 300;
  std::thread stopper([&] {
    for (int i = 0; i < eventCount; ++i) session->stop("t", "escape");
  });
  std::string burst;
  for (int i = 1; i <= requests; ++i) burst += R"({"op":"hello","id":)" + std::to_string(i) + "}\n";
  client.write(burst);
  int responses = 0, events = 0, nextId = 1;
  while (responses < requests || events < eventCount) {
    std::string line = client.readLine();
    ASSERT_FALSE(line.empty());
    Json j = Json::parse(line);  // throws on a torn line
    if (j.contains("event")) {
      ++events;
    } else {
      EXPECT_EQ(j["id"], nextId++);
      ++responses;
    }
  }
  stopper.join();
  client.close();
  serving.join();
}

// A newer helper started on the same path replaces the socket file; this
// server's cleanups (no peer in 30 s, its peer leaving) must leave it alone.
TEST_F(SocketServerTest, RemovesTheSocketOnlyWhileItIsItsOwn) {
  refusals = 1;
  auto server = startServing();
  {
    // Once a peer has been turned away, the 30 s check is armed.
    Client refused(path);
    EXPECT_TRUE(refused.atEnd());
  }
  std::string kept = folder + "/kept.sock";
  ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  bindStaleSocket(path);
  ino_t newer = inodeOf(path);

  desktop.loop.advance(30);
  desktop.loop.runUntilIdle();
  EXPECT_TRUE(desktop.loop.quitRequested());
  EXPECT_EQ(inodeOf(path), newer);

  Client last(kept);
  ASSERT_TRUE(last.connected());
  last.close();
  serving.join();
  EXPECT_EQ(inodeOf(path), newer);
}

TEST_F(SocketServerTest, EndingEndsEveryTurnRemovesTheSocketAndQuits) {
  auto server = startServing();
  Client client(path);
  client.write(R"({"op":"hello","id":1})"
               "\n");
  ASSERT_FALSE(client.readLine().empty());
  server->end();
  desktop.loop.runUntilIdle();
  EXPECT_TRUE(desktop.loop.quitRequested());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"hide"}));
  client.close();
  serving.join();
}

// Requests whose answers are large (the id comes back), so a peer that does
// not read leaves the writer stuck behind a full socket.
std::string bigRequests(int count, std::size_t idSize) {
  std::string burst;
  for (int i = 1; i <= count; ++i)
    burst += R"({"op":"hello","id":")" + std::to_string(i) + std::string(idSize, 'x') + "\"}\n";
  return burst;
}

TEST_F(SocketServerTest, EventsNeverWaitOnAPeerThatDoesNotReadAndKeepTheirPlace) {
  auto server = startServing();
  Client client(path);
  ASSERT_TRUE(client.connected());
  constexpr int requests = 12;
  std::thread writer([&] { client.write(bigRequests(requests, 1 << 20)); });
  // The first answer alone is more than the socket holds: once some of it
  // has arrived, the writer is stuck until this peer reads.
  ASSERT_TRUE(client.waitForUnread(64 << 10));

  auto stopped = std::async(std::launch::async, [&] { session->stop("t", "escape"); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a stop waited on the peer";

  int nextId = 1, events = 0;
  while (nextId <= requests) {
    std::string line = client.readLine();
    ASSERT_FALSE(line.empty());
    Json j = Json::parse(line);
    if (j.contains("event")) {
      EXPECT_EQ(j, (Json{{"event", "stopped"}, {"turn", "t"}, {"by", "escape"}}));
      ++events;
      continue;
    }
    EXPECT_EQ(j["id"].get<std::string>().substr(0, std::to_string(nextId).size()), std::to_string(nextId));
    ++nextId;
  }
  EXPECT_EQ(events, 1);
  writer.join();

  // The stop op's own event comes before its answer.
  client.write(R"({"op":"stop","turn":"u","id":"s"})"
               "\n");
  EXPECT_EQ(Json::parse(client.readLine()), (Json{{"event", "stopped"}, {"turn", "u"}, {"by", "app"}}));
  EXPECT_EQ(Json::parse(client.readLine())["id"], "s");
  client.close();
  serving.join();
}

TEST_F(SocketServerTest, CutsOffAPeerThatLeavesOutputUnreadAndEndsAsADisconnect) {
  auto server = makeServer(path);
  server->setWriterLimits({0.2, std::size_t{4} << 20});
  server->listen();
  serving = std::thread([server] { server->serve(); });
  Client client(path);
  ASSERT_TRUE(client.connected());
  // More than the pending limit: the reader stops taking requests too, so
  // this write may itself stay unfinished.
  std::thread writer([&] {
    std::string burst = bigRequests(40, 1 << 20);
    std::size_t done = 0;
    while (done < burst.size()) {
      ssize_t n = ::send(client.fd(), burst.data() + done, burst.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  serving.join();  // the server ends on its own; a hang here is the fault
  EXPECT_FALSE(fs::exists(path));
  desktop.loop.runUntilIdle();
  EXPECT_TRUE(desktop.loop.quitRequested());
  EXPECT_EQ(overlay.calls, (std::vector<std::string>{"hide"}));
  ::shutdown(client.fd(), SHUT_RDWR);
  writer.join();
}

TEST_F(SocketServerTest, RunsNothingAPeerLeftBehindWhenItClosedButAnswersAHalfClosedOne) {
  // The policy outlives the connection, so it shows whether the request ran.
  const std::string request = R"({"op":"setPolicy","alwaysAllowed":["org.example.Mail"],"id":1})"
                              "\n";
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "half-closed");
    std::promise<void> written;
    std::shared_future<void> ready = written.get_future().share();
    beforeServing = [ready] { ready.wait(); };
    auto server = startServing();
    Client client(path);
    client.write(request);
    if (closed)
      client.close();
    else
      ::shutdown(client.fd(), SHUT_WR);
    written.set_value();
    if (!closed) {
      EXPECT_EQ(Json::parse(client.readLine())["ok"], true);
    }
    serving.join();
    EXPECT_EQ(session->alwaysAllowed().empty(), closed);
  }
}

TEST_F(SocketServerTest, EventsBeforeAnyPeerAreDropped) {
  auto server = makeServer(path);
  server->listen();
  session->stop("early", "app");
  server->send(Json{{"event", "x"}});
  serving = std::thread([server] { server->serve(); });
  Client client(path);
  client.write(R"({"op":"permissions","id":1})"
               "\n");
  EXPECT_EQ(Json::parse(client.readLine())["id"], 1);
  client.close();
  serving.join();
}

}  // namespace
}  // namespace vellora
