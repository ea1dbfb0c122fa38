// What the MCP bridge adds to a request: a "click" at picture coordinates
// and an application "screenshot", each sent straight to a helper by this
// program and as a tools/call through vellora-mcp (which runs its own
// helper), alternately, in the same run and on the same application. The
// bridge's figure is its time minus the direct one. The same requests also
// go through vellora-peer to a third helper: a process in between that only
// copies lines, the floor any bridge process sets. This program connects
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
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcess.h"
#include "tests/desktop/DesktopHarness.h"
#include "tests/mcp/BridgeHarness.h"

namespace {

using namespace vellora::desktop;
using nlohmann::json;
using namespace vellora::bench;
using vellora::mcptest::Bridge;

const std::string factory = "gtk3-widget-factory";

double milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

json direct(Peer& peer, json request) {
  json r = peer.request(request);
  if (!r.value("ok", false)) throw std::runtime_error(request.value("op", "") + ": " + r.dump());
  return r["result"];
}

// One request line through vellora-peer and its response line.
json relayed(Bridge& relay, json request) {
  static long next = 1;
  long id = next++;
  request["id"] = id;
  relay.send(request);
  while (auto line = relay.next())
    if (line->contains("id") && (*line)["id"] == id) {
      if (!line->value("ok", false)) throw std::runtime_error("relayed: " + line->dump());
      return (*line)["result"];
    }
  throw std::runtime_error("vellora-peer gave no response");
}

json bridged(Bridge& bridge, const std::string& tool, json arguments) {
  json r = bridge.request("tools/call", json{{"name", tool}, {"arguments", std::move(arguments)}});
  if (!r.contains("result") || r["result"].value("isError", false)) throw std::runtime_error(tool + ": " + r.dump());
  return r["result"];
}

struct Pair {
  std::vector<double> direct, bridged, relayed;
};

}  // namespace

int main(int argc, char** argv) {
  if (!onDesktop()) {
    std::fprintf(stderr, "mcp_bridge: needs DISPLAY (scripts/desktop run -- mcp_bridge)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  pid_t app = spawn({factory}, true);
  int status = 0;
  try {
    TempFolder folder;
    std::string socket = folder / "helper.sock";
    Helper helper(socket);
    Peer peer(socket);
    Bridge bridge({}, vellora::mcptest::Desktop::With);
    bridge.request("initialize", vellora::mcptest::initializeParams());
    std::string relaySocket = folder / "relay.sock";
    Helper relayHelper(relaySocket);
    for (auto until = Clock::now() + std::chrono::seconds(10); !std::filesystem::exists(relaySocket);) {
      if (Clock::now() > until) throw std::runtime_error("the relay's helper does not listen");
      // Start-up is not what is measured; waiting for it may poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Bridge relay({"--socket", relaySocket}, vellora::mcptest::Desktop::With, VELLORA_PEER_BINARY);

    auto deadline = Clock::now() + std::chrono::seconds(20);
    for (bool listed = false; !listed;) {
      if (Clock::now() > deadline) throw std::runtime_error(factory + " never showed a window");
      json apps = direct(peer, {{"op", "listApps"}});
      for (const json& a : apps["apps"])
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
    auto timed = [](auto&& request) {
      auto start = Clock::now();
      request();
      return milliseconds(start);
    };
    // Each round runs the three sides in a rotating order, so that none
    // always follows another's work on the desktop.
    auto round = [&](int i, Pair& into, const std::function<void()>& d, const std::function<void()>& b,
                     const std::function<void()>& r) {
      double times[3];
      const std::function<void()>* sides[3] = {&d, &b, &r};
      for (int k = 0; k < 3; ++k) {
        int side = (i + k) % 3;
        times[side] = timed(*sides[side]);
      }
      into.direct.push_back(times[0]), into.bridged.push_back(times[1]), into.relayed.push_back(times[2]);
    };
    relayed(relay, {{"op", "grant"}, {"turn", "t"}, {"app", factory}});
    relayed(relay, {{"op", "screenshot"}, {"turn", "t"}, {"app", factory}});
    for (int i = 0; i < rounds + 1; ++i) {
      json click{{"op", "click"}, {"turn", "t"}, {"app", factory}, {"x", xs[i % 2]}, {"y", y}};
      json screenshot{{"op", "screenshot"}, {"turn", "t"}, {"app", factory}};
      round(
          i, clicks, [&] { direct(peer, click); },
          [&] {
            bridged(bridge, "click", {{"app", factory}, {"x", xs[i % 2]}, {"y", y}});
          },
          [&] { relayed(relay, click); });
      round(
          i, shots, [&] { direct(peer, screenshot); },
          [&] {
            bridged(bridge, "screenshot", {{"app", factory}});
          },
          [&] { relayed(relay, screenshot); });
      // The first round brings the window forward for each helper.
      if (i == 0) clicks = Pair{}, shots = Pair{};
    }

    // The same without the desktop's work: the permission status, a request
    // as small as a click's, shows what the bridge adds to any small one.
    Pair small;
    for (int i = 0; i < rounds * 10; ++i)
      round(
          i, small,
          [&] {
            direct(peer, {{"op", "permissions"}});
          },
          [&] { bridged(bridge, "permission_status", json::object()); },
          [&] {
            relayed(relay, {{"op", "permissions"}});
          });

    // The desktop's own time varies by more than the bridge adds, so the
    // figures are given at the median and at the quickest tenth of each
    // side, where the least else happened on the machine.
    std::printf("%s picture %dx%d, %d rounds of each request, the sides in rotating order\n", factory.c_str(),
                shot["width"].get<int>(), shot["height"].get<int>(), rounds);
    auto report = [](const char* what, const Pair& p) {
      double md = median(p.direct), mb = median(p.bridged);
      double fd = quantile(p.direct, 0.1), fb = quantile(p.bridged, 0.1);
      std::vector<double> added, share;
      for (std::size_t i = 0; i < p.direct.size(); ++i) {
        added.push_back(p.bridged[i] - p.direct[i]);
        share.push_back(p.bridged[i] / p.direct[i] - 1);
      }
      std::printf("%-11s straight to the helper: median %.2f ms, 10th percentile %.2f ms\n", what, md, fd);
      std::printf("%-11s through the bridge:     median %.2f ms, 10th percentile %.2f ms\n", "", mb, fb);
      std::printf(
          "%-11s bridge adds: %+.3f ms (%+.2f %%) median of the pairs; %+.3f ms (%+.2f %%) between the "
          "10th percentiles\n",
          "", median(added), median(share) * 100, fb - fd, (fb / fd - 1) * 100);
      std::vector<double> relayAdded, overRelay;
      for (std::size_t i = 0; i < p.direct.size(); ++i) {
        relayAdded.push_back(p.relayed[i] - p.direct[i]);
        overRelay.push_back(p.bridged[i] - p.relayed[i]);
      }
      std::printf(
          "%-11s vellora-peer in between adds %+.3f ms; the bridge adds %+.3f ms over it (medians of the "
          "pairs)\n",
          "", median(relayAdded), median(overRelay));
    };
    report("click", clicks);
    report("screenshot", shots);
    report("permissions", small);
    std::printf("goals: under 1 ms per click, under 5 %% per screenshot\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bridge: %s\n", e.what());
    status = 1;
  }
  if (app > 0) ::kill(app, SIGTERM), waitpid(app, nullptr, 0);
  return status;
}
