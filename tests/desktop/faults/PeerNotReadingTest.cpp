// The real helper driving gtk3-widget-factory on the private test desktop
// while the host misbehaves. A peer that stops reading while screenshots
// pile up must not hold a person's Escape or Stop: the overlay goes at once,
// and once the peer reads, every answer and the "stopped" events arrive
// whole and in order. A peer killed mid-request, or the helper told to end,
// leaves neither socket nor overlay behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/DesktopHarness.h"
#include "tests/desktop/overlay/HelperOverlayHarness.h"

extern char** environ;

namespace vellora::desktop {
namespace {

using nlohmann::json;

const std::string factory = "gtk3-widget-factory";

using harness::eventually;

// Whether the helper has a window mapped on the display: the glow and the
// pill are its only ones while it drives.
bool overlayShown(pid_t helper) {
  return !run("xdotool search --onlyvisible --pid " + std::to_string(helper) + " 2>/dev/null").empty();
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A connection that reads only when told to, the way a host that is busy
// elsewhere would.
class LazyPeer {
 public:
  explicit LazyPeer(const std::string& socketPath) {
    try {
      peer_ = std::make_unique<Peer>(socketPath);
    } catch (const std::runtime_error&) {
    }
  }
  bool connected() const { return peer_ != nullptr; }

  void send(const json& request) {
    peer_->send(request.dump() + "\n");
    ++sent_;
  }
  // The next line, parsed; throws at the deadline or the end of the stream.
  json next(Deadline deadline = soon()) {
    auto line = peer_->readLine(deadline);
    if (!line) throw std::runtime_error("no line in time, or the helper hung up");
    return json::parse(*line);  // a torn line throws
  }
  // Sends a request and reads up to its answer; events before it are kept.
  json request(json request) {
    request["id"] = "r" + std::to_string(sent_);
    std::string id = request["id"];
    send(request);
    for (;;) {
      json line = next();
      if (line.contains("event")) {
        events.push_back(line);
        continue;
      }
      if (line.value("id", json()) == id) return line;
    }
  }
  // Bytes the helper has written that this peer has not read.
  int unread() const { return peer_->unreceived(); }
  int sent() const { return sent_; }

  std::vector<json> events;

 private:
  std::unique_ptr<Peer> peer_;
  int sent_ = 0;
};

class Faults : public HelperOnDesktopTest {
 protected:
  // Waits until the factory has a window the helper lists.
  static bool factoryListed(LazyPeer& peer) {
    return !listedWindow([&] { return peer.request({{"op", "listApps"}}); }, factory).is_null();
  }
  void clickStop(pid_t helper) { ASSERT_TRUE(clickStopButton(helper)) << "no Stop button on the screen"; }
};

TEST_F(Faults, APeerThatStopsReadingHoldsNeitherEscapeNorStopAndLosesNoLine) {
  App app({factory});
  Helper helper(socket);
  LazyPeer peer(socket);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(factoryListed(peer));
  ASSERT_TRUE(peer.request({{"op", "grant"}, {"turn", "t"}, {"app", factory}})["ok"].get<bool>());
  ASSERT_TRUE(peer.request({{"op", "key"}, {"turn", "t"}, {"app", factory}, {"keys", "escape"}})["ok"].get<bool>());
  ASSERT_TRUE(eventually([&] { return overlayShown(helper.pid()); }));

  // From here on the peer asks and does not read. What it will be owed, in
  // the order it asked.
  std::vector<std::string> owed;
  auto ask = [&](json request) {
    std::string id = "q" + std::to_string(owed.size());
    request["id"] = id;
    peer.send(request);
    owed.push_back(id);
  };
  constexpr int screenshots = 12;
  for (int i = 0; i < screenshots; ++i) ask({{"op", "screenshot"}, {"turn", "t"}});
  // More than a socket holds arrives and waits: the writer is now stuck
  // behind this peer.
  ASSERT_TRUE(eventually([&] { return peer.unread() >= 128 * 1024; }));

  // The person's Escape.
  run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return !overlayShown(helper.pid()); }, Clock::now() + std::chrono::milliseconds(500)))
      << "the overlay stayed after Escape";

  // Another turn drives; the person's Stop.
  ask({{"op", "grant"}, {"turn", "u"}, {"app", factory}});
  ask({{"op", "key"}, {"turn", "u"}, {"app", factory}, {"keys", "escape"}});
  ASSERT_TRUE(eventually([&] { return overlayShown(helper.pid()); }, Clock::now() + std::chrono::seconds(60)));
  ASSERT_NO_FATAL_FAILURE(clickStop(helper.pid()));
  EXPECT_TRUE(eventually([&] { return !overlayShown(helper.pid()); }, Clock::now() + std::chrono::milliseconds(500)))
      << "the overlay stayed after Stop";
  ask({{"op", "hello"}});

  // Now the peer reads: every answer, in order, and both events.
  std::vector<std::string> answered;
  std::vector<std::pair<std::size_t, json>> events;  // after how many answers
  while (answered.size() < owed.size()) {
    json line = peer.next(Clock::now() + std::chrono::seconds(60));
    if (line.contains("event"))
      events.emplace_back(answered.size(), line);
    else
      answered.push_back(line["id"]);
  }
  EXPECT_EQ(answered, owed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, (json{{"event", "stopped"}, {"turn", "t"}, {"by", "escape"}}));
  EXPECT_EQ(events[1].second, (json{{"event", "stopped"}, {"turn", "u"}, {"by", "stop-pill"}}));
  // Each stop came before the answers to what was asked after it.
  EXPECT_LE(events[0].first, static_cast<std::size_t>(screenshots));
  EXPECT_LE(events[1].first, owed.size() - 1);
  std::printf("[ figures  ] requests %zu, faults injected 3 (peer stalled, Escape, Stop), lines lost %zu\n",
              owed.size(), owed.size() - answered.size());
}

// A signed peer with its input on a pipe: vellora-peer. Its answers go to
// a file, read back to see what was served.
class PeerProcess {
 public:
  PeerProcess(const std::string& socketPath, std::string answers) : answers_(std::move(answers)) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, answers_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words{VELLORA_PEER_BINARY, "--socket", socketPath};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    input_ = in[1];
    if (rc != 0) throw std::runtime_error("posix_spawn vellora-peer");
  }
  ~PeerProcess() {
    kill();
    ::close(input_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  void send(const json& request) {
    std::string bytes = request.dump() + "\n";
    if (::write(input_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("vellora-peer's input");
  }
  // The answer to `id`, once it has come; null before.
  json answer(int id) const {
    std::ifstream in(answers_);
    for (std::string line; std::getline(in, line);) {
      json message = json::parse(line, nullptr, false);
      if (message.is_object() && message.value("id", json()) == id) return message;
    }
    return nullptr;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string answers_;
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST_F(Faults, APeerKilledMidRequestOrAnEndingSignalLeavesNoSocketAndNoOverlay) {
  static const struct {
    const char* what;
    bool killPeer;  // else the helper is sent SIGTERM
  } cases[] = {{"peer killed", true}, {"helper sent SIGTERM", false}};
  App app({factory});
  ASSERT_TRUE(
      eventually([&] { return !run("xdotool search --onlyvisible --pid " + std::to_string(app.pid())).empty(); }));
  int requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Helper helper(socket);
    ASSERT_TRUE(eventually([&] { return exists(socket); }));
    PeerProcess peer(socket, folder / "answers.jsonl");
    peer.send({{"op", "grant"}, {"turn", "t"}, {"app", factory}, {"id", 1}});
    ++requests;
    // The factory's window may not be served the moment it is mapped: the
    // key is asked again until it goes out.
    json keyed;
    ASSERT_TRUE(eventually(
        [&] {
          int id = 100 + requests++;
          peer.send({{"op", "key"}, {"turn", "t"}, {"app", factory}, {"keys", "escape"}, {"id", id}});
          eventually([&] { return !(keyed = peer.answer(id)).is_null(); });
          return keyed.value("ok", false);
        },
        Clock::now() + std::chrono::seconds(60)))
        << keyed;
    ASSERT_TRUE(eventually([&] { return overlayShown(helper.pid()); }));
    for (int i = 0; i < 8; ++i, ++requests) peer.send({{"op", "screenshot"}, {"turn", "t"}, {"id", 10 + i}});
    if (c.killPeer)
      peer.kill();
    else
      ::kill(helper.pid(), SIGTERM);
    EXPECT_EQ(helper.waitExit(soon()), 0);
    EXPECT_FALSE(exists(socket));
    EXPECT_FALSE(overlayShown(helper.pid()));
  }
  std::printf("[ figures  ] requests %d, faults injected 2 (peer killed, SIGTERM)\n", requests);
}

}  // namespace
}  // namespace vellora::desktop
