// The tree of a large real window (gtk3-widget-factory) read by UITree over
// the AT-SPI backend, against a plain pyatspi walk of the same window
// reading the same attributes, in the same run. Needs a desktop: run it as
//   scripts/desktop run -- <build>/bench/uitree_atspi
// Counters: lines (tree elements) per second, and the share of the read
// spent outside waiting for AT-SPI replies. The tree is read plain and with
// details (details:0 and details:1); the detailed read is meant to cost at
// most 1.5 times the plain one. The peer's time is the walk
// alone, timed inside a fresh python process (so libatspi starts cold, as
// each tree read does).
#include <benchmark/benchmark.h>

#include <cstdio>

#if defined(VELLORA_BENCH_X11)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/X11Accessibility.h"
#include "platform/x11/X11Context.h"
#include "uitree/UITree.h"
#include "wire/HelperError.h"

extern char** environ;

namespace {

using namespace vellora;

// The window under test, started once for the whole run.
struct Scene {
  pid_t pid = -1;
  x11::X11Context context;
  x11::X11Accessibility ax{context};

  Scene() {
    char program[] = "gtk3-widget-factory";
    char* argv[] = {program, nullptr};
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start gtk3-widget-factory (scripts/install-deps)");
    UITree tree(ax);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (tree.read("warm", app()).size() > 2000) return;
      } catch (const HelperError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("gtk3-widget-factory did not show its tree");
  }
  ~Scene() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ResolvedApp app() const { return {"org.gtk.WidgetFactory", "Widget Factory", pid}; }
};

Scene& scene() {
  static Scene s;
  return s;
}

// state.range(0): 1 for the detailed tree (states and values), 0 for the
// plain one; both run on the same window in the same run, so their times
// compare directly.
void BM_UITreeRead(benchmark::State& state) {
  Scene& s = scene();
  UITree tree(s.ax);
  const bool details = state.range(0) != 0;
  std::size_t lines = 0;
  double outside = 0, total = 0;
  for (auto _ : state) {
    auto before = x11::callStats();
    auto start = std::chrono::steady_clock::now();
    std::string text = tree.read("bench", s.app(), details);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto after = x11::callStats();
    double waiting = static_cast<double>(after.waitedNanoseconds - before.waitedNanoseconds) / 1e9;
    total += took;
    outside += took - waiting;
    lines = 1;
    for (char c : text) lines += c == '\n';
    state.counters["calls"] = static_cast<double>(after.calls - before.calls);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["outside AT-SPI"] = total > 0 ? outside / total : 0;
  // The plain read runs first; the detailed one reports its time as a
  // multiple of it.
  static double plainSeconds = 0;
  double mean = state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0;
  if (!details)
    plainSeconds = mean;
  else if (plainSeconds > 0)
    state.counters["x plain"] = mean / plainSeconds;
}
BENCHMARK(BM_UITreeRead)
    ->ArgName("details")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_PyatspiWalk(benchmark::State& state) {
  Scene& s = scene();
  std::string command = "/usr/bin/python3 " VELLORA_BENCH_DIR "/uitree_pyatspi_walk.py " + std::to_string(s.pid) + " 1";
  double nodes = 0;
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
      state.SkipWithError("cannot start the pyatspi walk");
      return;
    }
    double seconds = 0;
    int count = 0;
    int got = std::fscanf(out, "%lf %d", &seconds, &count);
    pclose(out);
    if (got != 2) {
      state.SkipWithError("the pyatspi walk printed nothing");
      return;
    }
    nodes = count;
    state.SetIterationTime(seconds);
  }
  state.counters["nodes"] = nodes;
}
BENCHMARK(BM_PyatspiWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();

#else

// Built without the X11 backend: nothing to measure.
int main() {
  std::fprintf(stderr, "uitree_atspi: built without the X11 backend\n");
  return 0;
}

#endif
