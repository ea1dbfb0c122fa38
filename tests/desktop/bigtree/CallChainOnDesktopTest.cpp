// The chain of accessibility calls the tree reader walks with, against a
// real GTK 3 window on the test desktop: calls that continuations add are
// all answered before wait() returns, past the bound of calls in flight,
// and once a call has timed out the calls added after it are answered as
// timed out without being sent. Run inside scripts/desktop; skipped
// without a display.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/AtSpiCalls.h"
#include "platform/x11/AtSpiChain.h"
#include "platform/x11/X11Context.h"
#include "tests/desktop/DesktopHarness.h"
#include "tests/harness/Deadline.h"
#include "tests/harness/Process.h"

namespace vellora::desktop {
namespace {

using namespace std::chrono_literals;
using harness::eventually;
using harness::within;

constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* accessible = "org.a11y.atspi.Accessible";

// The object paths of a GetChildren answer.
std::vector<std::string> pathsIn(const x11::Reply& reply) {
  std::vector<std::string> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.value.get(), "(a(so))", &iter);
  const gchar* service = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &service, &path)) out.emplace_back(path);
  g_variant_iter_free(iter);
  return out;
}

class CallChainOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/desktop run)";
    // Enough rows that a walk of the whole window has far more calls in
    // flight than the chain lets out at once.
    window_.emplace(
        std::vector<std::string>{"/usr/bin/python3", VELLORA_BIGTREE_DIR "/big_app.py", "600", "260", "140"},
        harness::ProcessOptions().streams(harness::Stream::Piped, harness::Stream::Piped, harness::Stream::Inherited));
    Deadline deadline = within(60s);
    bool ready = false;
    while (auto line = window_->outputLine(deadline))
      if ((ready = *line == "ready")) break;
    ASSERT_TRUE(ready) << "the big window did not come up";
    bus_ = context_.accessibilityBus(5);
    ASSERT_TRUE(bus_);
    ASSERT_TRUE(eventually([&] { return !(service_ = serviceOf(window_->pid())).empty(); }, within(30s)));
  }

  // The application's name on the accessibility bus.
  std::string serviceOf(pid_t pid) {
    x11::Reply apps = x11::callSync(
        bus_.get(), {"org.a11y.atspi.Registry", rootPath, accessible, "GetChildren", nullptr, "(a(so))"}, 5000);
    if (!apps) return {};
    GVariantIter* iter = nullptr;
    g_variant_get(apps.value.get(), "(a(so))", &iter);
    const gchar* service = nullptr;
    const gchar* path = nullptr;
    std::string found;
    while (found.empty() && g_variant_iter_next(iter, "(&s&o)", &service, &path)) {
      x11::Reply owner = x11::callSync(bus_.get(),
                                       {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetConnectionUnixProcessID", g_variant_new("(s)", service), "(u)"},
                                       5000);
      guint32 p = 0;
      if (owner) g_variant_get(owner.value.get(), "(u)", &p);
      if (owner && static_cast<pid_t>(p) == pid) found = service;
    }
    g_variant_iter_free(iter);
    return found;
  }

  x11::Call children(const std::string& path) {
    return {service_, path, accessible, "GetChildren", nullptr, "(a(so))"};
  }

  x11::X11Context context_;
  std::optional<harness::Process> window_;
  x11::DBusConnectionRef bus_;
  std::string service_;
};

TEST_F(CallChainOnDesktopTest, CallsAddedByContinuationsAreAllAnsweredAsASequentialWalkAnswersThem) {
  // Read one call at a time: what the chain must find too.
  std::map<std::string, std::vector<std::string>> expected;
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    x11::Reply r = x11::callSync(bus_.get(), children(path), 30000);
    ASSERT_TRUE(r) << path;
    auto kids = pathsIn(r);
    expected[path] = kids;
    for (const auto& k : kids) walk(k);
  };
  walk(rootPath);
  ASSERT_GT(expected.size(), 1500u) << "the window should hold a label and a button per row";

  std::map<std::string, std::vector<std::string>> chained;
  int failed = 0;
  x11::CallChain chain(bus_.get(), 30000);
  std::function<void(const std::string&)> list = [&](const std::string& path) {
    chain.add(children(path), [&, path](x11::Reply& r) {
      if (!r) {
        ++failed;
        return;
      }
      auto kids = pathsIn(r);
      chained[path] = kids;
      for (const auto& k : kids) list(k);
    });
  };
  list(rootPath);
  chain.wait();
  EXPECT_EQ(failed, 0);
  EXPECT_FALSE(chain.stalled());
  EXPECT_EQ(chained, expected);
}

TEST_F(CallChainOnDesktopTest, AfterATimeoutTheCallsAddedLaterAreAnsweredAsTimedOutWithoutBeingSent) {
  ASSERT_EQ(kill(window_->pid(), SIGSTOP), 0);
  std::vector<x11::CallResult> later;
  x11::CallResult first = x11::CallResult::ok;
  std::uint64_t sent = 0;
  {
    x11::CallChain chain(bus_.get(), 300);
    const std::uint64_t before = x11::callStats().calls;
    chain.add(children(rootPath), [&](x11::Reply& r) {
      first = r.result;
      for (int i = 0; i < 20; ++i)
        chain.add(children(rootPath), [&](x11::Reply& again) { later.push_back(again.result); });
    });
    chain.wait();
    sent = x11::callStats().calls - before;
    EXPECT_TRUE(chain.stalled());
  }
  kill(window_->pid(), SIGCONT);
  EXPECT_EQ(first, x11::CallResult::timedOut);
  EXPECT_EQ(later, std::vector<x11::CallResult>(20, x11::CallResult::timedOut));
  EXPECT_EQ(sent, 1u) << "only the call that timed out went to the stopped application";
}

}  // namespace
}  // namespace vellora::desktop
