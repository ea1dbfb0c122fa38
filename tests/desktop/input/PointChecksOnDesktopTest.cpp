// The real helper's checks of what lies under a click, on the private test
// desktop, driven by this (signed) peer: a window of another application
// kept above the granted one refuses the click, and so does an application
// that has stopped answering; a window of the same application kept above a
// named window refuses a click on the named one there, while the same point
// without a named window, the named window's title bar and its uncovered
// part take the click.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/DesktopHarness.h"
#include "tests/desktop/HelperFixture.h"
#include "tests/desktop/input/ChildProcess.h"

namespace vellora::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string factory = "gtk3-widget-factory";

struct ScreenPoint {
  double x, y;
};

// Windows of one process of point_windows.py, by title.
class PointWindows {
 public:
  explicit PointWindows(std::vector<std::string> specs) {
    std::vector<std::string> argv{"/usr/bin/python3", VELLORA_INPUT_SCRIPTS "/point_windows.py"};
    argv.insert(argv.end(), specs.begin(), specs.end());
    child_.emplace(std::move(argv));
    std::vector<std::string> lines;
    ready_ = child_->until("ready", x11::in(15s), &lines).has_value();
    for (const auto& l : lines)
      if (l.rfind("window ", 0) == 0) {
        auto cut = l.rfind(' ');
        ids_.push_back(std::stoul(l.substr(cut + 1)));
      }
  }
  bool ready() const { return ready_ && !ids_.empty(); }
  // In the order of the specifications.
  std::uint32_t id(std::size_t i) const { return ids_.at(i); }
  void signal(int number) { child_->signal(number); }

 private:
  std::optional<x11::Child> child_;
  bool ready_ = false;
  std::vector<std::uint32_t> ids_;
};

// What a click answers: ok, or the error's code and message.
std::string outcome(const json& response) {
  if (response.value("ok", false)) return "ok";
  return response["error"].value("code", "") + ": " + response["error"].value("message", "");
}

// A click at a point, with or without a named window, and what the helper
// must answer.
struct PointCase {
  const char* what;
  ScreenPoint at;
  std::optional<std::uint32_t> window;
  std::string expected;
};

class PointChecks : public HelperOnDesktopTest {
 protected:
  void SetUp() override {
    HelperOnDesktopTest::SetUp();
    if (IsSkipped()) return;
    // Whatever a test before this one left of the accessibility switch.
    ASSERT_TRUE(setAccessibilityEnabled(true));
    helper.emplace(socket);
    peer.emplace(socket);
  }

  // The listed application that shows `window` (or, without one, whose id
  // is `appId`) once it is listed.
  json listed(std::optional<std::uint32_t> window, const std::string& appId = "") {
    json found;
    harness::eventually([&] {
      lastListing = peer->request({{"op", "listApps"}});
      for (const json& a : lastListing["result"]["apps"])
        for (const json& w : a.value("windows", json::array()))
          if (window ? w["window"] == *window : a["appId"] == appId) {
            found = a;
            return true;
          }
      return false;
    });
    return found;
  }

  static json windowIn(const json& app, std::uint32_t id) {
    for (const json& w : app["windows"])
      if (w["window"] == id) return w;
    return nullptr;
  }

  // Grants the application and takes its screenshot, so that clicks can
  // name screen points through the picture's own coordinates.
  void shootApp(const json& app) {
    appId = app["appId"].get<std::string>();
    ASSERT_TRUE(peer->request({{"op", "grant"}, {"turn", "t"}, {"app", appId}})["ok"].get<bool>());
    // The picture spans the application's listed windows.
    double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
    const json windows = listed(std::nullopt, appId)["windows"];
    for (const json& w : windows) {
      auto b = w["bounds"];
      left = std::min(left, b[0].get<double>());
      top = std::min(top, b[1].get<double>());
      right = std::max(right, b[0].get<double>() + b[2].get<double>());
      bottom = std::max(bottom, b[1].get<double>() + b[3].get<double>());
    }
    json shot = peer->request({{"op", "screenshot"}, {"turn", "t"}, {"app", appId}});
    ASSERT_TRUE(shot["ok"].get<bool>()) << shot.dump().substr(0, 300);
    origin = {left, top};
    perPoint = shot["result"]["width"].get<double>() / (right - left);
  }

  json click(ScreenPoint at, std::optional<std::uint32_t> window = std::nullopt) {
    json request{{"op", "click"},
                 {"turn", "t"},
                 {"app", appId},
                 {"x", (at.x - origin.x) * perPoint},
                 {"y", (at.y - origin.y) * perPoint}};
    if (window) request["window"] = *window;
    return peer->request(request, harness::within(20s));
  }

  template <std::size_t N>
  void expectOutcomes(const PointCase (&cases)[N]) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      EXPECT_EQ(outcome(click(k.at, k.window)), k.expected);
    }
  }

  std::optional<Helper> helper;
  json lastListing;
  std::optional<Peer> peer;
  std::string appId;
  ScreenPoint origin{0, 0};
  double perPoint = 1;
};

TEST_F(PointChecks, AnotherAppsWindowAtThePointAndAnAppThatDoesNotAnswerRefuseTheClick) {
  App app({factory});
  json factoryApp = listed(std::nullopt, factory);
  ASSERT_FALSE(factoryApp.is_null()) << factory << " never showed a window";
  std::uint32_t factoryWindow = factoryApp["windows"][0]["window"].get<std::uint32_t>();
  auto b = factoryApp["windows"][0]["bounds"];
  const double left = b[0].get<double>(), top = b[1].get<double>(), width = b[2].get<double>();
  // Another program's window kept above the factory's upper right part.
  PointWindows cover({"Vellora cover:" + std::to_string(int(left + width - 380)) + "," +
                      std::to_string(int(top + 160)) + ",300,200:above"});
  ASSERT_TRUE(cover.ready()) << "the covering window did not come up";
  json coverApp = listed(cover.id(0));
  ASSERT_FALSE(coverApp.is_null()) << "window " << cover.id(0) << " is not listed: " << lastListing.dump();
  auto c = windowIn(coverApp, cover.id(0))["bounds"];
  const ScreenPoint covered{c[0].get<double>() + c[2].get<double>() / 2, c[1].get<double>() + c[3].get<double>() / 2};
  ASSERT_GT(covered.x, left);
  ASSERT_LT(covered.x, left + width) << "the covering window is not over the factory";
  // The empty frame of the factory's first page, away from the cover and
  // from where the pill sits.
  const ScreenPoint bare{left + 940, top + 120};
  shootApp(factoryApp);

  const PointCase cases[] = {
      {"the factory's own window", bare, std::nullopt, "ok"},
      {"the factory's own window, named", bare, factoryWindow, "ok"},
      {"another app's window", covered, std::nullopt, "target-changed: another app is at that point"},
      {"another app's window, the factory's named", covered, factoryWindow,
       "target-changed: another app is at that point"},
  };
  expectOutcomes(cases);

  // An application that does not answer accessibility is nothing the check
  // can vouch for; once it answers again it takes clicks again.
  app.signal(SIGSTOP);
  EXPECT_EQ(outcome(click(bare)), "target-changed: nothing is at that point");
  app.signal(SIGCONT);
  EXPECT_EQ(outcome(click(bare)), "ok");
}

TEST_F(PointChecks, AWindowOfTheSameAppOverTheNamedOneRefusesTheClickOnTheNamedOne) {
  // The second window is kept above the first one's lower right part.
  PointWindows windows({"Vellora point one:300,200,600,400", "Vellora point two:700,420,400,300:above"});
  ASSERT_TRUE(windows.ready()) << "the windows did not come up";
  const std::uint32_t one = windows.id(0), two = windows.id(1);
  json app = listed(one);
  ASSERT_FALSE(app.is_null()) << "window " << one << " is not listed: " << lastListing.dump();
  ASSERT_FALSE(windowIn(app, two).is_null()) << "both windows belong to one listed app";
  auto first = windowIn(app, one)["bounds"], second = windowIn(app, two)["bounds"];
  const double left = first[0].get<double>(), top = first[1].get<double>();
  const double right = left + first[2].get<double>(), bottom = top + first[3].get<double>();
  const double coverLeft = second[0].get<double>(), coverTop = second[1].get<double>();
  ASSERT_TRUE(coverLeft < right - 20 && coverTop < bottom - 20) << "the second window does not cover the first";
  const ScreenPoint covered{(coverLeft + right) / 2, (coverTop + bottom) / 2};
  const ScreenPoint uncovered{left + 60, top + 80};
  // Within the frame's decorations, above the client.
  const ScreenPoint titleBar{left + 60, top + 6};
  shootApp(app);
  const std::string name = app["name"].get<std::string>();

  const PointCase cases[] = {
      {"the named window", uncovered, one, "ok"},
      {"the named window's title bar", titleBar, one, "ok"},
      {"another window of the app over the named one", covered, one,
       "target-changed: another " + name + " window is at that point"},
      {"the same point without a named window", covered, std::nullopt, "ok"},
      {"the same point, the window there named", covered, two, "ok"},
  };
  expectOutcomes(cases);
}

}  // namespace
}  // namespace vellora::desktop
