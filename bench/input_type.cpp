// A "type" request of 200 mixed characters through the real helper, target
// checks and all, into gedit, against `xdotool type` (its default delay)
// into the same document, in the same run. Exactness is the desktop tests'
// matter (and input_typing's); here only time counts. This program connects
// as a peer, so the build signs it like vellora-peer; run it under
// scripts/desktop run.
//   input_type [rounds]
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

#include "bench/BenchProcess.h"
#include "input/Input.h"
#include "tests/desktop/DesktopHarness.h"

namespace {

using namespace vellora::desktop;
using nlohmann::json;
using namespace vellora::bench;

}  // namespace

int main(int argc, char** argv) {
  if (!onDesktop()) {
    std::fprintf(stderr, "input_type: needs DISPLAY (scripts/desktop run -- input_type)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string text;
  const char* pieces[] = {"Grüße aus Köln, ", "aabbccdd ", "señor ", "10 € ", "日本語 ", "naïve café ", "112233 "};
  for (int i = 0; vellora::Input::characterCount(text) < 200; ++i) text += pieces[i % 7];
  while (vellora::Input::characterCount(text) > 200) text.pop_back();
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  TempFolder folder;
  pid_t app = spawn({"gedit", "-s", folder / "bench.txt"}, true);
  try {
    std::string socket = folder / "helper.sock";
    Helper helper(socket);
    Peer peer(socket);
    std::string appId;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (appId.empty()) {
      if (Clock::now() > deadline) throw std::runtime_error("gedit never showed a window");
      json apps = peer.request({{"op", "listApps"}});
      for (const json& a : apps["result"]["apps"])
        if (a.value("appId", "").find("gedit") != std::string::npos && !a.value("windows", json::array()).empty())
          appId = a["appId"];
      if (appId.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    json granted = peer.request({{"op", "grant"}, {"turn", "t"}, {"app", appId}});
    if (!granted.value("ok", false)) throw std::runtime_error("grant: " + granted.dump());
    auto typeRequest = [&](const std::string& what) {
      json r = peer.request({{"op", "type"}, {"turn", "t"}, {"app", appId}, {"text", what}});
      if (!r.value("ok", false)) throw std::runtime_error("type: " + r.dump());
    };
    typeRequest("x");  // the first request brings gedit to the front
    // Mixed text, and plain letters that need no keyboard change: what the
    // checks before every chunk cost shows in the second.
    const std::string plain(200, 'a');
    for (const std::string* what : std::vector<const std::string*>{&text, &plain}) {
      std::vector<double> ours, theirs;
      for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        typeRequest(*what);
        ours.push_back(seconds(start));
        start = Clock::now();
        run({"xdotool", "type", *what});
        theirs.push_back(seconds(start));
      }
      std::printf("type %zu %s characters into gedit, %d rounds each\n", vellora::Input::characterCount(*what),
                  what == &text ? "mixed" : "plain", rounds);
      std::printf("  type request through the helper: median %.1f ms (min %.1f ms)\n", median(ours) * 1e3,
                  *std::min_element(ours.begin(), ours.end()) * 1e3);
      std::printf("  xdotool type (default delay):    median %.1f ms (min %.1f ms)\n", median(theirs) * 1e3,
                  *std::min_element(theirs.begin(), theirs.end()) * 1e3);
      std::printf("  ratio xdotool/helper: %.1fx (above 1: the helper is faster)\n", median(theirs) / median(ours));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "input_type: %s\n", e.what());
    if (app > 0) ::kill(app, SIGTERM), waitpid(app, nullptr, 0);
    return 1;
  }
  if (app > 0) ::kill(app, SIGTERM), waitpid(app, nullptr, 0);
  return 0;
}
