// Apps::list on a simulated desktop: 20 running applications and a growing
// number of windows, to show the cost per call and how it grows with the
// window count (one window-server answer, one translation pass, one join).
#include <benchmark/benchmark.h>

#include "apps/Apps.h"
#include "platform/sim/SimDesktop.h"

namespace {

using namespace vellora;

void AppsList(benchmark::State& state) {
  const int apps = 20;
  const auto windows = static_cast<int>(state.range(0));
  sim::SimDesktop desktop;
  std::vector<RunningApp> running;
  for (int i = 0; i < apps; ++i) {
    RunningApp a;
    a.pid = 1000 + i;
    a.bundleIdentifier = "org.example.app" + std::to_string(i);
    a.localizedName = "App " + std::to_string(i);
    a.isActive = i == 0;
    running.push_back(a);
  }
  desktop.workspace.setRunning(running);
  nlohmann::json descriptions = nlohmann::json::array();
  for (int w = 0; w < windows; ++w) {
    descriptions.push_back({{"kCGWindowNumber", 0x400000 + w},
                            {"kCGWindowOwnerPID", 1000 + w % apps},
                            {"kCGWindowBounds", {{"X", w}, {"Y", 2 * w}, {"Width", 640}, {"Height", 480}}},
                            {"kCGWindowLayer", w % 7 == 0 ? 101 : 0},
                            {"kCGWindowName", "Window " + std::to_string(w)},
                            {"kCGWindowAlpha", 1.0}});
  }
  desktop.windows.setDescriptions(descriptions);
  Platform platform = desktop.platform();
  for (auto _ : state) benchmark::DoNotOptimize(Apps::list(platform));
  state.counters["windows"] = windows;
  state.SetComplexityN(windows);
}
BENCHMARK(AppsList)->Arg(15)->Arg(60)->Arg(240)->Arg(960)->Complexity();

}  // namespace

BENCHMARK_MAIN();
