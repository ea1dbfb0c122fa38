// What the overlay costs while it animates: the helper's and the X server's
// CPU, as a share of one core, while the glow moves over a still window,
// while the person drags the window around, and once the glow has settled
// (the anchor: motion stops 10 s after the last input). The bot presses one
// harmless key in gedit to bring the overlay up, then sends nothing while
// the figures are taken. Then the helper's resident memory: before the
// overlay first shows, while it shows, and over many more requests that
// bring it up again. This program connects as a peer, so the build signs it
// like vellora-peer; run it under scripts/desktop run.
//   overlay_glow [seconds per phase, at most 4] [requests, default 1000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/desktop/DesktopHarness.h"

namespace {

using namespace vellora::desktop;
using nlohmann::json;

const std::string editor = "org.gnome.gedit";

// User plus system time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process, in MB.
double residentMB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

pid_t xserverPid() {
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  std::string out = run("pgrep -f '^Xvfb " + display + " ' | head -1");
  return out.empty() ? -1 : std::atoi(out.c_str());
}

struct Share {
  double helper = 0;
  double server = 0;
};

// The CPU the two processes use over `seconds`, while `during` runs
// repeatedly.
template <class F>
Share measure(pid_t helper, pid_t server, double seconds, F during) {
  auto start = Clock::now();
  double h0 = cpuSeconds(helper), s0 = server > 0 ? cpuSeconds(server) : 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) during();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {(cpuSeconds(helper) - h0) / wall, server > 0 ? (cpuSeconds(server) - s0) / wall : 0};
}

}  // namespace

int main(int argc, char** argv) {
  if (!onDesktop()) {
    std::fprintf(stderr, "overlay_glow: needs DISPLAY (scripts/desktop run -- overlay_glow)\n");
    return 2;
  }
  // Motion lasts 10 s after the last input; both moving phases fit in it.
  const double phase = argc > 1 ? std::clamp(std::atof(argv[1]), 0.5, 4.0) : 3.5;
  const int requests = argc > 2 ? std::max(4, std::atoi(argv[2])) : 1000;
  try {
    App app({"gedit", "--new-window"});
    TempFolder folder;
    std::string socket = folder / "helper.sock";
    Helper helper(socket);
    Peer peer(socket);
    std::string xid;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((xid = run("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null | head -1"))
               .empty()) {
      if (Clock::now() > deadline) throw std::runtime_error("gedit never showed a window");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    xid.erase(xid.find_last_not_of('\n') + 1);
    // Where a person keeps an editor: not at the origin, most of the screen.
    run("xdotool windowsize " + xid + " 1100 760 windowmove " + xid + " 360 160");
    for (bool listed = false; !listed;) {
      if (Clock::now() > deadline) throw std::runtime_error("gedit is not listed");
      json apps = peer.request({{"op", "listApps"}});
      for (const json& a : apps["result"]["apps"])
        listed = listed || (a.value("appId", "") == editor && !a.value("windows", json::array()).empty());
    }
    if (!peer.request({{"op", "grant"}, {"turn", "t"}, {"app", editor}}).value("ok", false))
      throw std::runtime_error("grant failed");
    double before = residentMB(helper.pid());
    json key = peer.request({{"op", "key"}, {"turn", "t"}, {"app", editor}, {"keys", "escape"}});
    if (!key.value("ok", false)) throw std::runtime_error("key: " + key.dump());
    auto shown = Clock::now();
    pid_t server = xserverPid();

    // Let the panels fade in before the first figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Share still =
        measure(helper.pid(), server, phase, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    double shownMB = residentMB(helper.pid());
    int step = 0;
    Share moving = measure(helper.pid(), server, phase, [&] {
      int x = 360 + 40 * (step % 8), y = 160 + 20 * (step % 5);
      ++step;
      run("xdotool windowmove " + xid + " " + std::to_string(x) + " " + std::to_string(y));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    // Back in place, then wait out the motion period.
    run("xdotool windowmove " + xid + " 360 160");
    std::this_thread::sleep_until(shown + std::chrono::milliseconds(10500));
    Share settled =
        measure(helper.pid(), server, phase, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });

    std::printf("glow over a 1100x760 window, %.1f s a phase (share of one core: helper | X server)\n", phase);
    std::printf("animating, window still:   %5.1f %% | %5.1f %%\n", still.helper * 100, still.server * 100);
    std::printf("animating, window moving:  %5.1f %% | %5.1f %%  (%d moves)\n", moving.helper * 100,
                moving.server * 100, step);
    std::printf("settled (anchor):          %5.1f %% | %5.1f %%\n", settled.helper * 100, settled.server * 100);
    std::printf("animating still / settled, helper: %.1f percentage points above the anchor\n",
                (still.helper - settled.helper) * 100);
    std::fflush(stdout);

    // Each key brings the overlay up again (and keeps it animating).
    std::printf("resident memory (MB): before the overlay %.1f, overlay shown %.1f", before, shownMB);
    for (int i = 1; i <= requests; ++i) {
      json again = peer.request({{"op", "key"}, {"turn", "t"}, {"app", editor}, {"keys", "escape"}});
      if (!again.value("ok", false)) throw std::runtime_error("key: " + again.dump());
      if (i % (requests / 4) == 0) std::printf(", after %d requests %.1f", i, residentMB(helper.pid()));
    }
    std::printf("\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "overlay_glow: %s\n", e.what());
    return 1;
  }
  return 0;
}
