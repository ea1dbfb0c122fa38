// The tree of a window with many rows (a label and a button each) in a
// scrolled view that shows a few dozen of them, for 100, 1,000 and 5,000
// rows: UITree over the AT-SPI backend against pyatspi reading the same
// window in the same run, the two taking turns; the windows of all sizes are
// up together and take turns within each round. Needs a desktop:
//   scripts/desktop run -- <build>/bench/uitree_big [--alone] [ROUNDS [ROWS...]]
// (--alone: without the pyatspi walks, to look at the reads by themselves)
// Prints per size the median read, the reads that failed, the lines shown,
// the median pyatspi walk and the ratio of the two, and each size's read as
// a multiple of the 100-row one: what is shown costs, not what exists.
#include <cstdio>

#if defined(VELLORA_BENCH_X11)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcess.h"
#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/X11Accessibility.h"
#include "platform/x11/X11Context.h"
#include "uitree/UITree.h"
#include "wire/HelperError.h"

namespace {

using namespace vellora;
using Clock = std::chrono::steady_clock;

// A program with its standard input and output on pipes; killed by its pid
// when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    close(in_);
    close(out_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
  }
  // The next line of its output, or empty at the deadline.
  std::string line(double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      auto at = buffer_.find('\n');
      if (at != std::string::npos) {
        std::string l = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

struct Figures {
  int rows = 0;
  double read = 0, walk = 0;
  int failed = 0, reads = 0;
  std::size_t lines = 0;
  int objects = 0;
  std::uint64_t calls = 0;  // AT-SPI calls of the last read
};

// One window of `rows` rows with the tree that reads it and, unless alone,
// the pyatspi peer that walks it.
struct Subject {
  Subject(x11::X11Accessibility& ax, int rows, bool alone)
      : app({"/usr/bin/python3", VELLORA_SOURCE_DIR "/tests/desktop/bigtree/big_app.py", std::to_string(rows), "200",
             "150"}),
        resolved{"big", "Big Tree", app.pid()},
        tree(ax) {
    figures.rows = rows;
    if (app.line(60) != "ready") throw std::runtime_error("the big window did not come up");
    // Shown once its first rows are in the tree (a build whose reads keep
    // failing goes on to count its failures).
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      try {
        if (tree.read("warm", resolved).find("\"Press 0\"") != std::string::npos) break;
      } catch (const HelperError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (alone) return;
    peer.emplace(std::vector<std::string>{"/usr/bin/python3", VELLORA_BENCH_DIR "/uitree_big_pyatspi.py",
                                          std::to_string(app.pid())});
    // The peer's first walk fills libatspi's own cache: not counted.
    peer->send("walk");
    if (peer->line(300).empty()) throw std::runtime_error("the pyatspi walk did not answer");
  }

  void round() {
    auto before = x11::callStats();
    auto start = Clock::now();
    try {
      std::string text = tree.read("bench", resolved);
      reads.push_back(bench::seconds(start));
      figures.calls = x11::callStats().calls - before.calls;
      figures.lines = 1;
      for (char c : text) figures.lines += c == '\n';
    } catch (const HelperError& e) {
      ++figures.failed;
      std::fprintf(stderr, "uitree_big: read of %d rows failed: %s\n", figures.rows, e.what());
    }
    ++figures.reads;
    if (!peer) return;
    peer->send("walk");
    std::string answer = peer->line(300);
    double seconds = 0;
    int objects = 0;
    if (std::sscanf(answer.c_str(), "%lf %d", &seconds, &objects) == 2) {
      walks.push_back(seconds);
      figures.objects = objects;
    }
  }

  Figures done() {
    figures.read = bench::median(reads);
    figures.walk = bench::median(walks);
    return figures;
  }

  Child app;
  ResolvedApp resolved;
  UITree tree;
  std::optional<Child> peer;
  Figures figures;
  std::vector<double> reads, walks;
};

// Every window is up at once and the sizes take turns in each round, so a
// change in the machine's load falls on all of them alike.
std::vector<Figures> measure(x11::X11Accessibility& ax, const std::vector<int>& sizes, int rounds, bool alone) {
  std::vector<std::unique_ptr<Subject>> subjects;
  for (int rows : sizes) subjects.push_back(std::make_unique<Subject>(ax, rows, alone));
  for (int r = 0; r < rounds; ++r)
    for (auto& s : subjects) s->round();
  std::vector<Figures> all;
  for (auto& s : subjects) all.push_back(s->done());
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  bool alone = argc > 1 && std::string(argv[1]) == "--alone";
  if (alone) {
    --argc;
    ++argv;
  }
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  x11::X11Context context;
  x11::X11Accessibility ax(context);
  if (!ax.isProcessTrusted()) {
    std::fprintf(stderr, "uitree_big: needs a desktop with accessibility (scripts/desktop run)\n");
    return 1;
  }
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 5000};
  std::vector<Figures> all = measure(ax, sizes, rounds, alone);
  std::printf("%6s %10s %7s %6s %6s %12s %8s %10s %9s\n", "rows", "read ms", "failed", "lines", "calls", "pyatspi ms",
              "objects", "x pyatspi", "x 100");
  for (const auto& f : all)
    std::printf("%6d %10.1f %4d/%-2d %6zu %6llu %12.1f %8d %10.3f %9.2f\n", f.rows, f.read * 1e3, f.failed, f.reads,
                f.lines, static_cast<unsigned long long>(f.calls), f.walk * 1e3, f.objects,
                f.walk > 0 ? f.read / f.walk : 0, all[0].read > 0 ? f.read / all[0].read : 0);
  return 0;
}

#else

// Built without the X11 backend: nothing to measure.
int main() {
  std::fprintf(stderr, "uitree_big: built without the X11 backend\n");
  return 0;
}

#endif
