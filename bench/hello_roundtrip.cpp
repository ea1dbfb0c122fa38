// "hello" over the real socket to the real helper, pipelined and one at a
// time, against a raw echo of the same request lines by another process over
// the same kind of socket: the echo is the floor the transport sets, and the
// ratio says what the helper adds on top. This program connects as a peer,
// so the build signs it like vellora-peer. By default the helper runs without
// DISPLAY, as the black-box tests do; with --desktop it keeps DISPLAY, so
// inside scripts/desktop every hello carries the desktop's real permission
// answers (the accessibility switch and bus, and the X server's capture).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int batch = 256;

// Whether the helper keeps the desktop (--desktop), and which helper runs
// (--helper=PATH, say an older build to compare with; this build's by
// default).
bool onDesktop = false;
std::string helperBinary = VELLORA_HELPER_BINARY;

std::string request(long id) { return "{\"op\":\"hello\",\"id\":" + std::to_string(id) + "}\n"; }

void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

// Reads until `lines` more line feeds have arrived.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  void await(int lines) {
    while (lines > 0) {
      if (scan_ == filled_) {
        ssize_t n = ::recv(fd_, buffer_, sizeof(buffer_), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the other side hung up");
        filled_ = static_cast<std::size_t>(n);
        scan_ = 0;
      }
      const char* found = static_cast<const char*>(std::memchr(buffer_ + scan_, '\n', filled_ - scan_));
      if (!found) {
        scan_ = filled_;
        continue;
      }
      scan_ = static_cast<std::size_t>(found - buffer_) + 1;
      --lines;
    }
  }

 private:
  int fd_;
  char buffer_[65536];
  std::size_t filled_ = 0;
  std::size_t scan_ = 0;
};

// The helper as a child process on a socket in a private folder, connected
// to by this program.
class Helper {
 public:
  Helper() {
    char pattern[] = "/tmp/vellora-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::string socket = folder_ + "/s";
    std::vector<std::string> words{helperBinary, "--socket", socket};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
      if (onDesktop || std::strncmp(*e, "DISPLAY=", 8) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start the helper");

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.data(), socket.size());
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
      ::close(fd_);
      if (Clock::now() > deadline) throw std::runtime_error("the helper does not listen");
      // Start-up is not what is measured; waiting for it may poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One answered request shows the peer check passed.
    sendAll(fd_, request(0));
    reader_ = std::make_unique<LineReader>(fd_);
    reader_->await(1);
  }
  ~Helper() {
    ::close(fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::filesystem::remove_all(folder_);
  }
  int fd() const { return fd_; }
  LineReader& reader() { return *reader_; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::unique_ptr<LineReader> reader_;
};

// The comparison peer: a process of its own, like the helper, that cuts
// lines out of what it reads and writes each one back with one send.
class Echo {
 public:
  Echo() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(pair[0]);
      serve(pair[1]);
      ::_exit(0);
    }
    ::close(pair[1]);
    fd_ = pair[0];
    reader_ = std::make_unique<LineReader>(fd_);
  }
  ~Echo() {
    ::close(fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int fd() const { return fd_; }
  LineReader& reader() { return *reader_; }

 private:
  static void serve(int fd) {
    std::vector<char> buffer(65536);
    std::string pending;
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) return;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1) {
        if (feed == start) continue;
        if (::send(fd, pending.data() + start, feed - start + 1, MSG_NOSIGNAL) <= 0) return;
      }
      pending.erase(0, start);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::unique_ptr<LineReader> reader_;
};

// The last run of each benchmark, for the ratios printed at the end.
std::map<std::string, double>& figures() {
  static std::map<std::string, double> table;
  return table;
}

template <class Peer>
void pipelined(benchmark::State& state, const char* name) {
  Peer peer;
  std::string burst;
  for (int i = 0; i < batch; ++i) burst += request(i + 1);
  // One batch stays in flight ahead of the one awaited, so the other side
  // never waits for this program to write.
  sendAll(peer.fd(), burst);
  auto start = Clock::now();
  for (auto _ : state) {
    sendAll(peer.fd(), burst);
    peer.reader().await(batch);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  peer.reader().await(batch);
  state.SetItemsProcessed(state.iterations() * batch);
  figures()[name] = static_cast<double>(state.iterations() * batch) / seconds;
}

template <class Peer>
void roundTrip(benchmark::State& state, const char* name) {
  Peer peer;
  std::string one = request(1);
  std::vector<double> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    auto before = Clock::now();
    sendAll(peer.fd(), one);
    peer.reader().await(1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
  double median = samples[samples.size() / 2];
  state.counters["median_us"] = median;
  figures()[name] = median;
}

void BM_HelperHelloPipelined(benchmark::State& state) { pipelined<Helper>(state, "helper pipelined"); }
void BM_EchoPipelined(benchmark::State& state) { pipelined<Echo>(state, "echo pipelined"); }
void BM_HelperHelloRoundTrip(benchmark::State& state) { roundTrip<Helper>(state, "helper round trip"); }
void BM_EchoRoundTrip(benchmark::State& state) { roundTrip<Echo>(state, "echo round trip"); }

BENCHMARK(BM_HelperHelloPipelined)->UseRealTime();
BENCHMARK(BM_EchoPipelined)->UseRealTime();
BENCHMARK(BM_HelperHelloRoundTrip)->UseRealTime();
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Our own flag goes before benchmark's parser sees the arguments.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--desktop") == 0)
      onDesktop = true;
    else if (std::strncmp(argv[i], "--helper=", 9) == 0)
      helperBinary = argv[i] + 9;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& f = figures();
  std::printf("helper %s, %s\n", helperBinary.c_str(), onDesktop ? "on the desktop (DISPLAY kept)" : "without DISPLAY");
  if (f.count("helper pipelined") && f.count("echo pipelined"))
    std::printf("pipelined hello: %.0f requests/s, %.2f of the echo's %.0f lines/s\n", f["helper pipelined"],
                f["helper pipelined"] / f["echo pipelined"], f["echo pipelined"]);
  if (f.count("helper round trip") && f.count("echo round trip"))
    std::printf("single round trip: median %.1f us, %.2f times the echo's %.1f us\n", f["helper round trip"],
                f["helper round trip"] / f["echo round trip"], f["echo round trip"]);
  return 0;
}
