// A GTK 3 window of 5,000 rows (a label and a button each) in a scrolled
// view, away from the screen's origin, read through the real helper as a
// host's bot would: every read succeeds, and its text is exactly the text of
// a full walk that lists every child of every element (made here in-process,
// with a timeout long enough for it), at the top of the list and scrolled
// down. Run inside scripts/desktop; skipped without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/x11/X11Accessibility.h"
#include "platform/x11/X11Context.h"
#include "tests/desktop/DesktopHarness.h"
#include "tests/harness/Deadline.h"
#include "tests/harness/Process.h"
#include "uitree/UITree.h"
#include "wire/HelperError.h"

namespace vellora::desktop {
namespace {

using json = nlohmann::json;

using harness::eventually;
using harness::within;
using namespace std::chrono_literals;

// The big window's program, told over its standard input where to scroll.
class BigWindow {
 public:
  BigWindow(int rows, int x, int y)
      : process_({"/usr/bin/python3", VELLORA_BIGTREE_DIR "/big_app.py", std::to_string(rows), std::to_string(x),
                  std::to_string(y)},
                 harness::ProcessOptions().streams(harness::Stream::Piped, harness::Stream::Piped,
                                                   harness::Stream::Inherited)) {}
  pid_t pid() const { return process_.pid(); }

  // Scrolls the view to a row and waits until it is drawn there.
  bool scrollTo(int row) { return process_.writeInput(std::to_string(row) + "\n") && waitFor("scrolled", 30s); }
  // Waits for the program to say `word` on a line of its own.
  bool waitFor(const std::string& word, std::chrono::duration<double> limit) {
    Deadline deadline = within(limit);
    while (auto line = process_.outputLine(deadline))
      if (*line == word) return true;
    return false;
  }

 private:
  harness::Process process_;
};

// The X11 backend walking the way it did before it could leave children
// out: every "AXChildren" lists all of them, each read allowed a minute.
class FullWalk final : public Accessibility {
 public:
  explicit FullWalk(Accessibility& inner) : inner_(inner) {}
  bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
  Element application(pid_t pid) override { return inner_.application(pid); }
  bool exposesTree(const Element& e) override { return inner_.exposesTree(e); }
  std::optional<Rect> screenBounds() override { return inner_.screenBounds(); }
  Element systemWide() override { return inner_.systemWide(); }
  void setMessagingTimeout(const Element& application, double) override { inner_.setMessagingTimeout(application, 60); }
  AxRead copyAttribute(const Element& e, const std::string& a) override { return inner_.copyAttribute(e, a); }
  int setAttribute(const Element& e, const std::string& a, bool v) override { return inner_.setAttribute(e, a, v); }
  int performAction(const Element& e, const std::string& a) override { return inner_.performAction(e, a); }
  AxRead elementAtPosition(const Element& s, float x, float y) override { return inner_.elementAtPosition(s, x, y); }
  int pid(const Element& e, pid_t& out) override { return inner_.pid(e, out); }
  std::unique_ptr<AxBatchReader> batchReader(const Element& application) override {
    // Only read is passed on: readShown falls back to it.
    struct Listing final : AxBatchReader {
      std::unique_ptr<AxBatchReader> inner;
      std::vector<std::vector<AxRead>> read(const std::vector<Element>& e, const std::vector<std::string>& a) override {
        return inner->read(e, a);
      }
    };
    auto r = std::make_unique<Listing>();
    r->inner = inner_.batchReader(application);
    return r;
  }

 private:
  Accessibility& inner_;
};

class BigTreeOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/desktop run)";
  }
};

TEST_F(BigTreeOnDesktopTest, FiveThousandRowsReadWithoutFailureAndAsAFullWalkShowsThem) {
  constexpr int rows = 5000;
  BigWindow window(rows, 310, 170);
  ASSERT_TRUE(window.waitFor("ready", 120s)) << "the big window did not come up";

  TempFolder folder;
  Helper helper(folder / "helper.sock");
  Peer peer(folder / "helper.sock");
  auto ask = [&](json request) { return peer.request(request, Clock::now() + std::chrono::seconds(60)); };
  std::string appId;
  ASSERT_TRUE(eventually(
      [&] {
        json apps = ask({{"op", "listApps"}});
        for (const auto& a : apps["result"]["apps"])
          for (const auto& w : a["windows"])
            if (w["title"] == "Big Tree 5000") appId = a["appId"];
        return !appId.empty();
      },
      within(60s)));
  ASSERT_TRUE(ask({{"op", "grant"}, {"turn", "t"}, {"app", appId}})["ok"].get<bool>());
  auto tree = [&] { return ask({{"op", "uiTree"}, {"turn", "t"}, {"app", appId}}); };
  // A GTK application lists its objects to its accessibility bridge for a
  // while after its window shows; reads wait for it to answer.
  ASSERT_TRUE(eventually([&] { return tree().value("ok", false); }, within(120s))) << tree().dump().substr(0, 300);

  x11::X11Context context;
  x11::X11Accessibility x11ax(context);
  FullWalk full(x11ax);
  UITree fullTree(full);
  ResolvedApp app{appId, "Big Tree", window.pid()};

  // GTK 3 counts a viewport scrolled by more than its own height as out of
  // view, with all it holds: the second place stays within one view.
  for (int row : {0, 12}) {
    SCOPED_TRACE("scrolled to row " + std::to_string(row));
    if (row > 0) {
      ASSERT_TRUE(window.scrollTo(row));
    }
    std::string expected = fullTree.read("full", app);
    std::string label = "\"Row " + std::to_string(row) + "\"";
    ASSERT_NE(expected.find(label), std::string::npos) << expected;
    // Only what the view shows: the window, its scroll area and bars, and a
    // few dozen rows.
    EXPECT_LT(std::count(expected.begin(), expected.end(), '\n'), 100) << expected;
    for (int read = 0; read < 6; ++read) {
      json answer = tree();
      ASSERT_TRUE(answer.value("ok", false)) << "read " << read << ": " << answer.dump().substr(0, 300);
      EXPECT_EQ(answer["result"]["text"].get<std::string>(), expected) << "read " << read;
    }
  }
}

}  // namespace
}  // namespace vellora::desktop
