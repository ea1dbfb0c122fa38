// The applications people run, each toolkit once, driven through the real
// helper as a host's bot would: gnome-text-editor (GTK 4, frames relative to
// its window), featherpad (Qt 5, which must survive every call we make), a
// GTK 3 window at scale 2, and xterm, which has no accessibility at all. Each
// suite starts its application and one helper once, places the window away
// from the screen's origin, and checks that tree frames equal the X geometry
// and that clicks and typing land where they were meant. Run inside
// scripts/desktop; skipped without a display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/desktop/DesktopHarness.h"

namespace vellora::desktop {
namespace {

using json = nlohmann::json;

bool eventually(const std::function<bool()>& condition, double seconds = 15) {
  return harness::eventually(condition, harness::within(std::chrono::duration<double>(seconds)));
}

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
};

// The first tree line matching `pattern` (role and label), its reference
// and frame.
struct Line {
  std::string ref;
  Frame frame;
  std::string text;
};
std::optional<Line> lineOf(const std::string& tree, const std::string& pattern) {
  std::regex line("\\[(e[0-9]+)\\] " + pattern + "[^\\n]*?\\((-?\\d+),(-?\\d+),(\\d+),(\\d+)\\)");
  std::smatch m;
  if (!std::regex_search(tree, m, line)) return std::nullopt;
  return Line{m[1].str(),
              {std::stod(m[2].str()), std::stod(m[3].str()), std::stod(m[4].str()), std::stod(m[5].str())},
              m[0].str()};
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// One application and one helper for a whole suite.
struct Stage {
  std::unique_ptr<TempFolder> folder;
  std::unique_ptr<Helper> helper;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<App> app;
  std::string appId;
  std::uint64_t window = 0;
  Frame bounds;
  std::string turn = "t";

  json ask(json request) {
    if (!request.contains("turn")) request["turn"] = turn;
    if (!request.contains("app")) request["app"] = appId;
    return peer->request(request, Clock::now() + std::chrono::seconds(30));
  }
  std::string tree() {
    json r = ask({{"op", "uiTree"}});
    return r.value("ok", false) ? r["result"]["text"].get<std::string>() : "error: " + r.dump();
  }
  // The app's window in the window list (by title pattern), or none.
  std::optional<json> listed(const std::string& titlePattern) {
    json apps = peer->request({{"op", "listApps"}});
    for (const auto& a : apps["result"]["apps"])
      for (const auto& w : a["windows"])
        if (std::regex_search(w["title"].get<std::string>(), std::regex(titlePattern))) {
          json out = w;
          out["appId"] = a["appId"];
          return out;
        }
    return std::nullopt;
  }
  // Every listed window's title with its application, for a failure's message.
  std::string titlesListed() {
    std::string out;
    json apps = peer->request({{"op", "listApps"}});
    for (const auto& a : apps["result"]["apps"])
      for (const auto& w : a["windows"])
        out += a["appId"].get<std::string>() + ": " + w["title"].get<std::string>() + "; ";
    return out.empty() ? "nothing (" + apps.dump() + ")" : out;
  }
  // Starts the app and waits for its window, then moves it to (x, y).
  void start(std::vector<std::string> argv, const std::string& titlePattern, int x, int y) {
    folder = std::make_unique<TempFolder>();
    helper = std::make_unique<Helper>(*folder / "helper.sock");
    peer = std::make_unique<Peer>(*folder / "helper.sock");
    app = std::make_unique<App>(std::move(argv));
    std::optional<json> w;
    ASSERT_TRUE(eventually([&] { return (w = listed(titlePattern)).has_value(); }, 30))
        << "no window " << titlePattern << " in 30 s; the application "
        << (alive(app->pid()) ? "still runs" : "has ended") << "; listed: " << titlesListed()
        << "; X windows named so: " << run("xdotool search --onlyvisible --name '" + titlePattern + "' 2>&1");
    appId = (*w)["appId"].get<std::string>();
    window = (*w)["window"].get<std::uint64_t>();
    run("xdotool windowmove " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y));
    ASSERT_TRUE(eventually([&] {
      w = listed(titlePattern);
      if (!w) return false;
      auto b = (*w)["bounds"];
      bounds = {b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()};
      return std::abs(bounds.x - x) <= 30 && std::abs(bounds.y - y) <= 30;
    })) << "the window did not move";
    ASSERT_TRUE(ask({{"op", "grant"}})["ok"].get<bool>());
  }
  // A click at the screen point, given as pixels of a fresh screenshot of
  // the app (whose picture covers its window).
  json clickAtPoint(double x, double y) {
    json shot = ask({{"op", "screenshot"}});
    EXPECT_TRUE(shot.value("ok", false)) << shot.dump().substr(0, 300);
    if (!shot.value("ok", false)) return shot;
    double perPoint = shot["result"]["width"].get<double>() / bounds.width;
    return ask({{"op", "click"}, {"x", (x - bounds.x) * perPoint}, {"y", (y - bounds.y) * perPoint}});
  }
  void stop() {
    peer.reset();
    if (helper) helper->waitExit(soon());
    helper.reset();
    app.reset();
    folder.reset();
  }
};

void expectWindowLineIsTheXWindow(const std::string& tree, const Frame& bounds) {
  auto w = lineOf(tree, "AXWindow");
  ASSERT_TRUE(w) << tree;
  std::cout << "window line: " << w->text << "; X bounds (" << bounds.x << "," << bounds.y << "," << bounds.width << ","
            << bounds.height << ")\n";
  EXPECT_NEAR(w->frame.x, bounds.x, 1);
  EXPECT_NEAR(w->frame.y, bounds.y, 1);
  EXPECT_NEAR(w->frame.width, bounds.width, 1);
  EXPECT_NEAR(w->frame.height, bounds.height, 1);
}

bool inside(const Frame& inner, const Frame& outer) {
  return inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && inner.x + inner.width <= outer.x + outer.width + 1 &&
         inner.y + inner.height <= outer.y + outer.height + 1;
}

#define SKIP_WITHOUT_DESKTOP() \
  if (!onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop"

// A suite of tests on one application, started once before the first test
// (Suite::startApp) and ended after the last.
template <typename Suite>
class OneAppSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!onDesktop()) return;
    stage = new Stage;
    Suite::startApp(*stage);
  }
  static void TearDownTestSuite() {
    if (stage) stage->stop();
    delete stage;
    stage = nullptr;
  }
  void SetUp() override {
    SKIP_WITHOUT_DESKTOP();
    ASSERT_TRUE(stage && stage->helper) << "the suite did not start";
  }
  static inline Stage* stage = nullptr;
};

// ---- GTK 4 ----

class Gtk4OnDesktop : public OneAppSuite<Gtk4OnDesktop> {
 public:
  static void startApp(Stage& stage) { stage.start({"gnome-text-editor", "--new-window"}, "Text Editor", 400, 150); }
};

TEST_F(Gtk4OnDesktop, TreeFramesAreInRootPixelsAndClassNamesAreNoLabels) {
  std::string tree;
  ASSERT_TRUE(eventually([&] { return lineOf(tree = stage->tree(), R"(AXButton "Close")").has_value(); })) << tree;
  std::cout << tree.substr(0, 1500) << "\n";
  expectWindowLineIsTheXWindow(tree, stage->bounds);
  auto close = lineOf(tree, R"(AXButton "Close")");
  auto area = lineOf(tree, "AXTextArea");
  ASSERT_TRUE(close && area) << tree;
  EXPECT_TRUE(inside(close->frame, stage->bounds));
  EXPECT_TRUE(inside(area->frame, stage->bounds));
  // The close button sits in the window's top-right corner.
  EXPECT_GT(close->frame.x, stage->bounds.x + stage->bounds.width - 80);
  EXPECT_LT(close->frame.y, stage->bounds.y + 40);
  EXPECT_EQ(tree.find("\"Gtk"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("\"Adw"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("EditorSourceView"), std::string::npos) << tree;
}

TEST_F(Gtk4OnDesktop, RefClickAndScreenshotClickPutTheCaretWhereTypingLands) {
  std::string tree = stage->tree();
  auto area = lineOf(tree, "AXTextArea");
  ASSERT_TRUE(area) << tree;
  // A text area has no press action: the click goes to its centre.
  json click = stage->ask({{"op", "click"}, {"element", area->ref}});
  ASSERT_TRUE(click.value("ok", false)) << click.dump();
  json typed1 = stage->ask({{"op", "type"}, {"text", "Grüße aus Köln 42"}});
  ASSERT_TRUE(typed1.value("ok", false)) << typed1.dump();
  ASSERT_TRUE(eventually([&] { return lineOf(stage->tree(), R"(AXTextArea "Grüße aus Köln 42")").has_value(); }))
      << stage->tree();

  // A coordinate click from the screenshot's pixels, in the lower part of
  // the text area, then more text at the end.
  json at = stage->clickAtPoint(area->frame.midX(), area->frame.y + area->frame.height * 0.75);
  ASSERT_TRUE(at.value("ok", false)) << at.dump();
  ASSERT_TRUE(stage->ask({{"op", "key"}, {"keys", "ctrl+end"}}).value("ok", false));
  json typed2 = stage->ask({{"op", "type"}, {"text", " ✓"}});
  ASSERT_TRUE(typed2.value("ok", false)) << typed2.dump();
  ASSERT_TRUE(eventually([&] { return lineOf(stage->tree(), R"(AXTextArea "Grüße aus Köln 42 ✓")").has_value(); }))
      << stage->tree();
}

// ---- Qt 5 ----

class Qt5OnDesktop : public OneAppSuite<Qt5OnDesktop> {
 public:
  static void startApp(Stage& stage) {
    // Qt joins the accessibility bus only through the root window's
    // property, as X sessions publish it.
    std::string address =
        run("dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress");
    address = std::regex_replace(address, std::regex("^\\s+|\\s+$"), "");
    run("xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS '" + address + "'");
    stage.start({"env", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_ACCESSIBILITY=1", "featherpad"}, "^Untitled", 350,
                180);
  }
};

TEST_F(Qt5OnDesktop, TreeRefClickAndTypingReadBack) {
  std::string tree;
  ASSERT_TRUE(eventually([&] { return lineOf(tree = stage->tree(), "AXTextArea").has_value(); })) << tree;
  std::cout << tree.substr(0, 1200) << "\n";
  expectWindowLineIsTheXWindow(tree, stage->bounds);
  auto area = lineOf(tree, "AXTextArea");
  ASSERT_TRUE(area && inside(area->frame, stage->bounds)) << tree;
  json click = stage->ask({{"op", "click"}, {"element", area->ref}});
  ASSERT_TRUE(click.value("ok", false)) << click.dump();
  json typed3 = stage->ask({{"op", "type"}, {"text", "hello Qt 42 ü"}});
  ASSERT_TRUE(typed3.value("ok", false)) << typed3.dump();
  ASSERT_TRUE(eventually([&] { return lineOf(stage->tree(), R"(AXTextArea "hello Qt 42 ü")").has_value(); }))
      << stage->tree();
  // A button by reference: the toolbar's New opens a second tab.
  auto newTab = lineOf(stage->tree(), R"(AXButton "New")");
  ASSERT_TRUE(newTab);
  ASSERT_TRUE(stage->ask({{"op", "click"}, {"element", newTab->ref}}).value("ok", false));
  ASSERT_TRUE(eventually([&] {
    std::string t = stage->tree();
    return std::regex_search(t, std::regex(R"(AXRadioButton "\*?Untitled"[\s\S]*AXRadioButton "\*?Untitled")"));
  })) << stage->tree();
}

TEST_F(Qt5OnDesktop, StaysAliveThroughManyTreeReadsAndChecks) {
  // The tab opened before may still be settling: its text area appears
  // once it has.
  std::optional<Line> area;
  ASSERT_TRUE(eventually([&] { return (area = lineOf(stage->tree(), "AXTextArea")).has_value(); })) << stage->tree();
  int reads = 0;
  for (int i = 0; i < 40; ++i) {
    std::string tree = stage->tree();
    ASSERT_TRUE(lineOf(tree, "AXWindow")) << "read " << i << ": " << tree;
    ++reads;
    // The checks' hit test on the same application, in its text area (the
    // overlay's pill sits at the window's bottom edge).
    json at = stage->clickAtPoint(area->frame.midX(), area->frame.midY());
    ASSERT_TRUE(at.value("ok", false)) << at.dump();
    ASSERT_TRUE(alive(stage->app->pid())) << "featherpad died after read " << i;
  }
  std::cout << "featherpad alive after " << reads << " tree reads and clicks\n";
}

// ---- GTK 3 at scale 2 ----

class Gtk3ScaledOnDesktop : public OneAppSuite<Gtk3ScaledOnDesktop> {
 public:
  static void startApp(Stage& stage) {
    stage.start({"env", "GDK_SCALE=2", "/usr/bin/python3", VELLORA_TOOLKITS_DIR "/scaled_app.py"}, "^Scaled Test$", 300,
                120);
  }
};

TEST_F(Gtk3ScaledOnDesktop, FramesEqualTheXGeometryAndClicksAcrossTheWindowPassTheChecks) {
  std::string tree;
  ASSERT_TRUE(eventually([&] { return lineOf(tree = stage->tree(), "AXTextField").has_value(); })) << tree;
  std::cout << tree << "\n";
  expectWindowLineIsTheXWindow(tree, stage->bounds);
  auto field = lineOf(tree, "AXTextField");
  ASSERT_TRUE(field && inside(field->frame, stage->bounds)) << tree;
  // The window is 800 pixels wide at scale 2: the field spans most of it.
  EXPECT_GT(field->frame.width, stage->bounds.width * 0.8) << tree;

  const Frame& b = stage->bounds;
  const double in = 4;
  const struct {
    const char* name;
    double x, y;
  } points[] = {{"top left", b.x + in, b.y + in},
                {"top right", b.x + b.width - in, b.y + in},
                {"centre", b.midX(), b.midY()},
                {"bottom left", b.x + in, b.y + b.height - in},
                {"bottom right", b.x + b.width - in, b.y + b.height - in}};
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    json click = stage->clickAtPoint(p.x, p.y);
    EXPECT_TRUE(click.value("ok", false)) << click.dump();
  }
  // And naming the window: its frame is the listed window's exactly.
  json named = stage->ask({{"op", "screenshot"}});
  ASSERT_TRUE(named.value("ok", false));
  double perPoint = named["result"]["width"].get<double>() / b.width;
  json click = stage->ask({{"op", "click"},
                           {"window", stage->window},
                           {"x", (b.midX() - b.x) * perPoint},
                           {"y", (b.midY() - b.y) * perPoint}});
  EXPECT_TRUE(click.value("ok", false)) << click.dump();
}

TEST_F(Gtk3ScaledOnDesktop, AnElementClickHitsItsCentreInPixels) {
  auto field = lineOf(stage->tree(), "AXTextField");
  ASSERT_TRUE(field);
  json click = stage->ask({{"op", "click"}, {"element", field->ref}});
  ASSERT_TRUE(click.value("ok", false)) << click.dump();
  json typed4 = stage->ask({{"op", "type"}, {"text", "at scale 2"}});
  ASSERT_TRUE(typed4.value("ok", false)) << typed4.dump();
  ASSERT_TRUE(eventually([&] { return lineOf(stage->tree(), R"(AXTextField "at scale 2")").has_value(); }))
      << stage->tree();
}

// ---- xterm: no accessibility ----

class XtermOnDesktop : public OneAppSuite<XtermOnDesktop> {
 public:
  static void startApp(Stage& stage) {
    stage.start({"xterm", "-T", "vellora-xterm", "-geometry", "80x24"}, "^vellora-xterm$", 420, 260);
  }
};

TEST_F(XtermOnDesktop, TheTreeSaysPlainlyThereIsNone) {
  json r = stage->ask({{"op", "uiTree"}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["error"]["code"], "failed");
  EXPECT_EQ(r["error"]["message"], "XTerm exposes no accessibility tree; use screenshots and coordinates");
}

TEST_F(XtermOnDesktop, ComesToFrontTakesAClickAndTypesIntoAFile) {
  // Something else in front first: the helper must bring xterm forward.
  App other({"zenity", "--info", "--text=in front"});
  ASSERT_TRUE(eventually([&] {
    return run("xdotool getactivewindow getwindowname 2>/dev/null").find("Information") != std::string::npos;
  })) << "zenity did not come to the front";

  json click = stage->clickAtPoint(stage->bounds.midX(), stage->bounds.midY());
  ASSERT_TRUE(click.value("ok", false)) << click.dump();
  TempFolder out;
  std::string file = out / "typed.txt";
  std::string text = "aabbcc 112233 hello xterm";
  json typed5 = stage->ask({{"op", "type"}, {"text", "cat > " + file + "\n" + text + "\n"}});
  ASSERT_TRUE(typed5.value("ok", false)) << typed5.dump();
  ASSERT_TRUE(stage->ask({{"op", "key"}, {"keys", "ctrl+d"}}).value("ok", false));
  std::string got;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(file);
    got.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return got == text + "\n";
  })) << "file holds: "
      << got;
  // Scrolling passes the same checks.
  json scroll = stage->ask({{"op", "scroll"}, {"x", 10}, {"y", 10}, {"dy", -3}});
  EXPECT_TRUE(scroll.value("ok", false)) << scroll.dump();
}

}  // namespace
}  // namespace vellora::desktop
