// A "click" request at picture coordinates through the real helper, target
// checks and all, against one `xdotool mousemove X Y click --delay 0 1`
// process per click at the same screen points, in the same run. The helper's
// figure leaves out the 0.03 s it must pause after moving the pointer. Each
// run measures twice: while the overlay's glow animates (as it does for 10 s
// after every input) and with the desktop's animations switched off
// (Gtk/EnableAnimations 0 published by xsettingsd), when it stays still;
// xdotool is measured in the same conditions. This program connects as a
// peer, so the build signs it like vellora-peer; run it under scripts/desktop
// run. Given a second helper binary (another build signed with the same
// key), the runs alternate between the two, so both are measured against the
// same xdotool in one run. The widget factory's own animations (a spinner, a
// caret) would follow the desktop's setting too and keep the X server busy
// in one condition only, so it is started with its animations off in its
// own settings and only the glow differs; --app-animates lets it follow the
// desktop instead.
//   input_click [--app-animates] [clicks] [runs] [other-helper]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcess.h"
#include "tests/desktop/DesktopHarness.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

using namespace vellora::desktop;
using nlohmann::json;
using namespace vellora::bench;

const std::string factory = "gtk3-widget-factory";
// What the helper must wait between moving the pointer and checking the
// point; not part of its overhead.
constexpr double requiredPause = 0.030;

struct Run {
  double ours, theirs, ratio;  // medians
};

// One helper serving a fresh socket, ended when the run is over.
struct Served {
  pid_t pid;
  ~Served() {
    if (pid > 0) ::kill(pid, SIGTERM), waitpid(pid, nullptr, 0);
  }
};

Run measure(const std::string& binary, int clicks) {
  TempFolder folder;
  std::string socket = folder / "helper.sock";
  Served helper{spawn({binary, "--socket", socket}, true)};
  if (helper.pid <= 0) throw std::runtime_error("cannot start " + binary);
  Peer peer(socket);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (bool listed = false; !listed;) {
    if (Clock::now() > deadline) throw std::runtime_error(factory + " never showed a window");
    json apps = peer.request({{"op", "listApps"}});
    for (const json& a : apps["result"]["apps"])
      listed = listed || (a.value("appId", "") == factory && !a.value("windows", json::array()).empty());
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  json granted = peer.request({{"op", "grant"}, {"turn", "t"}, {"app", factory}});
  if (!granted.value("ok", false)) throw std::runtime_error("grant: " + granted.dump());
  json shot = peer.request({{"op", "screenshot"}, {"turn", "t"}, {"app", factory}});
  if (!shot.value("ok", false)) throw std::runtime_error("screenshot: " + shot.dump());

  // Two points inside the empty "Inset" frame of the factory's first page,
  // further apart than the double-click distance, so that no two clicks
  // make a double click and nothing is pressed.
  const int xs[2] = {940, 980}, y = 120;
  auto clickAt = [&](int i) {
    json r = peer.request({{"op", "click"}, {"turn", "t"}, {"app", factory}, {"x", xs[i % 2]}, {"y", y}});
    if (!r.value("ok", false)) throw std::runtime_error("click: " + r.dump());
  };
  // The same points on the screen for xdotool: the picture is at one pixel
  // per point while the window is smaller than the largest picture side.
  std::istringstream geometry(output("xdotool search --onlyvisible --class " + factory +
                                     " getwindowgeometry --shell | grep -E '^(X|Y)=' | cut -d= -f2"));
  int left = 0, top = 0;
  geometry >> left >> top;

  clickAt(0);  // the first click brings the window to the front
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < clicks; ++i) {
    auto start = Clock::now();
    clickAt(i);
    ours.push_back(seconds(start) - requiredPause);
    start = Clock::now();
    run({"xdotool", "mousemove", std::to_string(left + xs[i % 2]), std::to_string(top + y), "click", "--delay", "0",
         "1"});
    theirs.push_back(seconds(start));
    ratios.push_back(theirs.back() / ours.back());
  }
  return {median(ours), median(theirs), median(ratios)};
}

// The desktop's animations off for as long as it lives: an XSETTINGS
// manager that publishes Gtk/EnableAnimations 0, started once no other one
// runs and ended when the measurement in that condition is over.
class StillDesktop {
 public:
  explicit StillDesktop(const std::string& folder) {
    std::string conf = folder + "/xsettingsd.conf";
    std::ofstream(conf) << "Gtk/EnableAnimations 0\n";
    pid_ = spawn({"xsettingsd", "-c", conf}, true);
    if (pid_ <= 0) throw std::runtime_error("cannot start xsettingsd");
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!published()) {
      if (Clock::now() > deadline) throw std::runtime_error("xsettingsd never took the settings selection");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~StillDesktop() {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  StillDesktop(const StillDesktop&) = delete;
  StillDesktop& operator=(const StillDesktop&) = delete;

  static bool published() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    bool owned = XGetSelectionOwner(d, XInternAtom(d, "_XSETTINGS_S0", False)) != 0;
    XCloseDisplay(d);
    return owned;
  }

 private:
  pid_t pid_ = -1;
};

// Starts a GTK application whose own settings switch its animations off;
// with no XSETTINGS manager running they are what it follows. Only that
// program gets the extra settings folder.
pid_t spawnStill(const std::string& program, const std::string& folder) {
  std::string dir = folder + "/still-app";
  std::filesystem::create_directories(dir + "/gtk-3.0");
  std::ofstream(dir + "/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=0\n";
  const char* was = std::getenv("XDG_CONFIG_DIRS");
  std::string saved = was ? was : "";
  ::setenv("XDG_CONFIG_DIRS", (dir + ":" + (was && *was ? saved : std::string("/etc/xdg"))).c_str(), 1);
  pid_t pid = spawn({program}, true);
  if (was)
    ::setenv("XDG_CONFIG_DIRS", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_DIRS");
  return pid;
}

enum class Glow { animating, still };
const char* nameOf(Glow g) { return g == Glow::animating ? "glow animating" : "glow still"; }

}  // namespace

int main(int argc, char** argv) {
  if (!onDesktop()) {
    std::fprintf(stderr, "input_click: needs DISPLAY (scripts/desktop run -- input_click)\n");
    return 2;
  }
  if (StillDesktop::published()) {
    std::fprintf(stderr, "input_click: another XSETTINGS manager runs on this desktop\n");
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool appAnimates = std::erase(args, "--app-animates") > 0;
  const int clicks = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : 40;
  const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 1;
  std::vector<std::string> helpers{VELLORA_HELPER_BINARY};
  if (args.size() > 2) helpers.push_back(args[2]);
  const Glow glows[2] = {Glow::animating, Glow::still};
  TempFolder folder;
  pid_t app = appAnimates ? spawn({factory}, true) : spawnStill(factory, folder.path());
  std::printf("%s's own animations: %s\n", factory.c_str(),
              appAnimates ? "as the desktop says" : "off in its own settings");
  try {
    // [helper][glow]
    std::vector<std::array<std::vector<double>, 2>> ratios(helpers.size()), ours(helpers.size());
    for (int r = 0; r < runs; ++r) {
      // Alternating which goes first, so neither always finds the desktop
      // warmer.
      for (std::size_t k = 0; k < helpers.size() * 2; ++k) {
        std::size_t slot = (k + static_cast<std::size_t>(r)) % (helpers.size() * 2);
        std::size_t h = slot / 2, g = (slot + static_cast<std::size_t>(r / 2)) % 2;
        std::optional<StillDesktop> still;
        if (glows[g] == Glow::still) still.emplace(folder.path());
        Run m = measure(helpers[h], clicks);
        ratios[h][g].push_back(m.ratio);
        ours[h][g].push_back(m.ours);
        std::printf(
            "run %d %s, %s: click request without the %.0f ms pause %.2f ms, xdotool process %.2f ms, ratio "
            "%.2fx\n",
            r + 1, helpers[h].c_str(), nameOf(glows[g]), requiredPause * 1e3, m.ours * 1e3, m.theirs * 1e3, m.ratio);
      }
    }
    for (std::size_t h = 0; h < helpers.size(); ++h)
      for (std::size_t g = 0; g < 2; ++g)
        std::printf(
            "%s, %s: median of %d runs of %d clicks: %.2f ms, ratio xdotool/helper %.2fx (above 1: the helper is "
            "faster)\n",
            helpers[h].c_str(), nameOf(glows[g]), runs, clicks, median(ours[h][g]) * 1e3, median(ratios[h][g]));
    // The desktop's load drifts from run to run (other programs share the
    // machine); the two conditions of one run are measured side by side.
    for (std::size_t h = 0; h < helpers.size(); ++h) {
      std::vector<double> gaps;
      for (std::size_t r = 0; r < ours[h][0].size(); ++r) gaps.push_back(ours[h][0][r] - ours[h][1][r]);
      std::printf(
          "%s: the glow animating costs a click %.2f ms over the still glow (median of the %d runs' own gaps)\n",
          helpers[h].c_str(), median(gaps) * 1e3, runs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "input_click: %s\n", e.what());
    if (app > 0) ::kill(app, SIGTERM), waitpid(app, nullptr, 0);
    return 1;
  }
  if (app > 0) ::kill(app, SIGTERM), waitpid(app, nullptr, 0);
  return 0;
}
