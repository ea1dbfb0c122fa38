// What the MCP bridge adds to a request: a "click" at picture coordinates
// and an application "screenshot", each sent straight to a helper by this
// program and as a tools/call through vellora-mcp (which runs its own
// helper), alternately, in the same run and on the same application. The
// bridge's figure is its time minus the direct one. This program connects
// to its helper as a peer, so the build signs it like vellora-peer; run it
// under scripts/desktop run.
//   mcp_bridge [requests]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/DesktopHarness.h"
#include "tests/mcp/BridgeHarness.h"

extern char** environ;

namespace {

using namespace vellora::desktop;
using nlohmann::json;
using vellora::mcptest::Bridge;

const std::string factory = "gtk3-widget-factory";

double milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

pid_t spawnQuiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

json direct(Peer& peer, json request) {
  json r = peer.request(request);
  if (!r.value("ok", false)) throw std::runtime_error(request.value("op", "") + ": " + r.dump());
  return r["result"];
}

json bridged(Bridge& bridge, const std::string& tool, json arguments) {
  json r = bridge.request("tools/call", json{{"name", tool}, {"arguments", std::move(arguments)}});
  if (!r.contains("result") || r["result"].value("isError", false)) throw std::runtime_error(tool + ": " + r.dump());
  return r["result"];
}

struct Pair {
  std::vector<double> direct, bridged;
};

}  // namespace

int main(int argc, char** argv) {
  if (!onDesktop()) {
    std::fprintf(stderr, "mcp_bridge: needs DISPLAY (scripts/desktop run -- mcp_bridge)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  pid_t app = spawnQuiet({factory});
  int status = 0;
  try {
    TempFolder folder;
    std::string socket = folder / "helper.sock";
    Helper helper(socket);
    Peer peer(socket);
    Bridge bridge({}, vellora::mcptest::Desktop::With);
    bridge.request("initialize", vellora::mcptest::initializeParams());

    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (bool listed = false; !listed;) {
      if (Clock::now() > deadline) throw std::runtime_error(factory + " never showed a window");
      for (const json& a : direct(peer, {{"op", "listApps"}})["apps"])
        listed = listed || (a.value("appId", "") == factory && !a.value("windows", json::array()).empty());
      if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    direct(peer, {{"op", "grant"}, {"turn", "t"}, {"app", factory}});
    bridged(bridge, "grant_app", {{"app", factory}});
    json shot = direct(peer, {{"op", "screenshot"}, {"turn", "t"}, {"app", factory}});
    bridged(bridge, "screenshot", {{"app", factory}});

    // Two points inside the empty "Inset" frame of the factory's first page,
    // further apart than the double-click distance: nothing is pressed.
    const int xs[2] = {940, 980}, y = 120;
    Pair clicks, shots;
    for (int i = 0; i < rounds + 1; ++i) {
      auto start = Clock::now();
      direct(peer, {{"op", "click"}, {"turn", "t"}, {"app", factory}, {"x", xs[i % 2]}, {"y", y}});
      double d = milliseconds(start);
      start = Clock::now();
      bridged(bridge, "click", {{"app", factory}, {"x", xs[i % 2]}, {"y", y}});
      double b = milliseconds(start);
      start = Clock::now();
      direct(peer, {{"op", "screenshot"}, {"turn", "t"}, {"app", factory}});
      double ds = milliseconds(start);
      start = Clock::now();
      bridged(bridge, "screenshot", {{"app", factory}});
      double bs = milliseconds(start);
      if (i == 0) continue;  // the first round brings the window forward for each helper
      clicks.direct.push_back(d), clicks.bridged.push_back(b);
      shots.direct.push_back(ds), shots.bridged.push_back(bs);
    }
    std::vector<double> clickCost, shotShare;
    for (std::size_t i = 0; i < clicks.direct.size(); ++i) {
      clickCost.push_back(clicks.bridged[i] - clicks.direct[i]);
      shotShare.push_back(shots.bridged[i] / shots.direct[i] - 1);
    }
    std::printf("%s picture %dx%d, %d rounds of each request, alternating\n", factory.c_str(), shot["width"].get<int>(),
                shot["height"].get<int>(), rounds);
    std::printf("click:      straight to the helper median %.2f ms, through the bridge %.2f ms\n",
                median(clicks.direct), median(clicks.bridged));
    std::printf("            bridge adds median %.3f ms per click (goal < 1 ms), ratio %.3f\n", median(clickCost),
                median(clicks.bridged) / median(clicks.direct));
    std::printf("screenshot: straight to the helper median %.2f ms, through the bridge %.2f ms\n", median(shots.direct),
                median(shots.bridged));
    std::printf("            bridge adds median %.2f %% per screenshot (goal < 5 %%), ratio %.3f\n",
                median(shotShare) * 100, median(shots.bridged) / median(shots.direct));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bridge: %s\n", e.what());
    status = 1;
  }
  if (app > 0) ::kill(app, SIGTERM), waitpid(app, nullptr, 0);
  return status;
}
