// The window model on the private test desktop: after heavy churn of this
// test's own windows beside real applications (open, close, move, restack,
// above, below, minimize, titles, and the window manager restarting), the
// model reads exactly what a full scan of the X server reads; a change this
// test made is seen by the very next read; and gedit kept always on top is
// listed, shot and driven through the real helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "tests/desktop/windowmodel/WindowModelFixture.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>

namespace vellora::x11 {
namespace {

using nlohmann::json;

TEST_F(WindowModelOnDesktop, AgreesWithAFullScanThroughChurnAndAManagerRestart) {
  desktop::App terminal({"xterm", "-geometry", "60x12+420+260", "-T", "churn-xterm"});
  desktop::App factory({"gtk3-widget-factory"});
  ASSERT_TRUE(eventually([&] {
    bool xterm = false, gtk = false;
    for (const auto& w : windows.scan(true).windows) {
      xterm = xterm || w.pid == terminal.pid();
      gtk = gtk || w.pid == factory.pid();
    }
    return xterm && gtk;
  })) << "the applications never showed their windows";
  for (const auto& w : windows.scan(true).windows)
    if (w.pid == factory.pid() && w.layer == 0) desktop::run("xdotool windowmove " + std::to_string(w.id) + " 640 320");

  std::mt19937 random(14);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  std::vector<Window> live;
  int made = 0;
  auto churn = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      int op = live.size() < 4 ? 0 : pick(0, 11);
      Window w = live.empty() ? 0 : live[static_cast<std::size_t>(pick(0, int(live.size()) - 1))];
      switch (op) {
        case 0:
        case 1:
          live.push_back(open(pick(200, 1400), pick(150, 800), unsigned(pick(120, 500)), unsigned(pick(90, 400)),
                              "churn " + std::to_string(++made)));
          break;
        case 2:
          XDestroyWindow(display, w);
          std::erase(live, w);
          std::erase(own, w);
          break;
        case 3:
          XMoveResizeWindow(display, w, pick(200, 1400), pick(150, 800), unsigned(pick(120, 500)),
                            unsigned(pick(90, 400)));
          break;
        case 4:
          XRaiseWindow(display, w);
          break;
        case 5:
          XLowerWindow(display, w);
          break;
        case 6:
          state(w, 2, "_NET_WM_STATE_ABOVE");
          break;
        case 7:
          state(w, 2, "_NET_WM_STATE_BELOW");
          break;
        case 8:
          XIconifyWindow(display, w, DefaultScreen(display));
          break;
        case 9:
          XMapRaised(display, w);
          break;
        case 10:
          setTitle(w, "renamed " + std::to_string(pick(0, 1 << 20)));
          break;
        case 11:
          message(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
          break;
      }
    }
    XSync(display, False);
  };

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    churn(60);
    EXPECT_TRUE(agrees());
  }
  ASSERT_GT(live.size(), 4u);

  // The manager lets go of every client and takes them again in new frames.
  auto frameOf = [&](Window w) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, w, &rootReturn, &parent, &children, &n)) return Window(0);
    if (children) XFree(children);
    return parent;
  };
  auto managed = [&] {
    std::vector<std::uint32_t> topFirst;
    for (const auto& c : clientsTopFirst(context.threadDisplay())) topFirst.push_back(c.id);
    return std::all_of(live.begin(), live.end(), [&](Window w) {
      return std::find(topFirst.begin(), topFirst.end(), std::uint32_t(w)) != topFirst.end();
    });
  };
  ASSERT_TRUE(eventually(managed)) << "the manager never listed every window";
  std::vector<Window> frames;
  for (Window w : live) frames.push_back(frameOf(w));
  desktop::run("openbox --restart");
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < live.size(); ++i) {
      Window now = frameOf(live[i]);
      if (now == frames[i] || now == root) return false;
    }
    return managed();
  })) << "the windows never came back in new frames after the restart";
  EXPECT_TRUE(agrees());
  churn(60);
  EXPECT_TRUE(agrees());

  // The X clients of the accessibility side read the same model (the last
  // windows opened may still wait for the manager).
  EXPECT_TRUE(eventually(managed));
  EXPECT_TRUE(agrees());
}

TEST_F(WindowModelOnDesktop, AgreesWithAFullScanWhileHundredsOfWindowsOpenAtOnce) {
  // Read while the manager is still framing them, so that its every step
  // happens between two reads of the model.
  std::vector<Window> many;
  ASSERT_TRUE(openMany(many, 300, 10));
  EXPECT_TRUE(agrees());
}

// The manager's list of its clients, bottom to top, as the root holds it.
std::vector<Window> clientList(Display* d) {
  std::vector<Window> out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), 0, 65536, False,
                         XA_WINDOW, &type, &format, &count, &left, &data) == Success &&
      data) {
    if (format == 32) out.assign(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + count);
    XFree(data);
  }
  return out;
}

TEST_F(WindowModelOnDesktop, AnIdGivenToANewWindowIsReadAsThatWindow) {
  // The server gives the ids of a client that left to the next one that
  // connects, while a busy manager's list may still name the windows that
  // went; here this test gives one id to two windows in turn, and names the
  // first in the list once it is gone. The model reads it gone, and must
  // then take the second window, under the same id, in whole and hear its
  // changes.
  const Window id = XAllocID(display);
  Window first = open(480, 300, 320, 200, "first of its id", false, id);
  ASSERT_TRUE(eventually([&] {
    auto w = listed(first);
    return w && w->title == "first of its id";
  }));
  XDestroyWindow(display, first);
  std::erase(own, first);
  XSync(display, False);
  auto names = [](const std::vector<Window>& list, Window w) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  ASSERT_TRUE(eventually([&] { return !names(clientList(display), id); })) << "the manager never let go of the window";
  // The list names the gone window at the moment the model reads it (the
  // manager writes it anew whenever its clients change).
  ASSERT_TRUE(eventually([&] {
    std::vector<Window> stale = clientList(display);
    stale.push_back(id);
    XChangeProperty(display, root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(stale.data()), int(stale.size()));
    XSync(display, False);
    bool gone = !listed(id, false);
    return gone && names(clientList(display), id);
  })) << "the list never stood still";

  Window second = open(520, 340, 300, 180, "second of its id", false, id);
  ASSERT_EQ(second, id);
  ASSERT_TRUE(eventually([&] { return listed(id).has_value(); })) << "the manager never showed the second window";
  auto w = listed(id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "second of its id");
  setTitle(id, "renamed under its id");
  XSync(display, False);
  w = listed(id);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "renamed under its id");
  EXPECT_TRUE(agrees());
}

TEST_F(WindowModelOnDesktop, AReadingOfWhatArrivedAsksNothingUntilSomethingChanges) {
  // No manager between this test and the server: nothing else touches the
  // window.
  Window popup = open(640, 360, 220, 140, "still", true);
  ASSERT_TRUE(eventually([&] { return listed(popup).has_value(); }));
  X11WindowModel& model = X11WindowModel::of(context.displayName());
  auto received = [&] { return model.scan(context.threadDisplay(), true, Freshness::received); };
  auto standing = received();
  const auto before = model.traffic();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(received(), standing) << "a list that did not change was made anew";
  const auto after = model.traffic();
  EXPECT_EQ(after.readings, before.readings + 20);
  EXPECT_EQ(after.roundTrips, before.roundTrips);
  EXPECT_EQ(after.requests, before.requests);

  XMoveWindow(display, popup, 700, 420);
  XSync(display, False);
  // Seen once its event is in, with the one round trip a change costs.
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : received()->windows)
      if (w.id == popup) return w.bounds == Rect{700, 420, 220, 140};
    return false;
  }));
  EXPECT_GT(model.traffic().roundTrips, after.roundTrips);
}

TEST_F(WindowModelOnDesktop, TheNextReadSeesWhatWasJustChanged) {
  // No manager between this test and the server: what it changed is done
  // once its requests are handled, and the very next read must show it.
  Window popup = open(700, 400, 200, 120, "popup", true);
  ASSERT_TRUE(eventually([&] { return listed(popup).has_value(); }));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    int x = 300 + 37 * i, y = 200 + 11 * i;
    std::string title = "popup " + std::to_string(i);
    XMoveWindow(display, popup, x, y);
    setTitle(popup, title);
    XSync(display, False);
    auto w = listed(popup);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->bounds, (Rect{double(x), double(y), 200, 120}));
    EXPECT_EQ(w->title, title);
    auto owner = ownerAt(context.threadDisplay(), x + 10, y + 10);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->window, popup);
    EXPECT_EQ(owner->pid, getpid());
  }
  XUnmapWindow(display, popup);
  XSync(display, False);
  EXPECT_FALSE(listed(popup));
}

TEST_F(WindowModelOnDesktop, FreshReadersOnSeveralThreadsEachSeeWhatWasDoneBeforeTheyBegan) {
  // Readers on four threads read at once, sharing round trips, while this
  // test moves a window step by step and the model's thread reads what the
  // moves marked. A reading begun after a step was done must show that
  // step or a later one: the window only moves right and down.
  Window popup = open(300, 200, 200, 120, "stepping", true);
  ASSERT_TRUE(eventually([&] { return listed(popup).has_value(); }));
  X11WindowModel& model = X11WindowModel::of(context.displayName());
  constexpr int steps = 150;
  std::atomic<int> done{-1};
  std::atomic<bool> over{false};
  std::atomic<int> readings{0};
  std::mutex lock;
  std::vector<std::string> stale;
  auto reader = [&] {
    while (!over) {
      const int before = done;
      int x = -1;
      // No connection of the readers' own to fall back on: the model's is
      // the one under test.
      model.read(nullptr, [&](const WindowPicture& p) {
        if (const WindowFacts* f = p.find(popup)) x = f->x;
      });
      ++readings;
      if (before >= 0 && x < 300 + 5 * before) {
        std::scoped_lock hold(lock);
        stale.push_back("step " + std::to_string(before) + " done, read at x " + std::to_string(x));
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  for (int i = 0; i < steps; ++i) {
    XMoveWindow(display, popup, 300 + 5 * i, 200 + 3 * i);
    XSync(display, False);
    done = i;
    // Every step is read by some reading begun after it.
    const int target = readings + 4;
    while (readings < target) std::this_thread::yield();
  }
  over = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(stale.empty()) << stale.size() << " stale readings, the first: " << stale.front();
}

TEST_F(WindowModelOnDesktop, AConnectionTheServerDropsIsReplacedAndReadsGoOn) {
  Window w = open(640, 360, 300, 200, "through a reconnection");
  ASSERT_TRUE(eventually([&] { return listed(w).has_value(); }));
  X11WindowModel& model = X11WindowModel::of(context.displayName());
  const auto connections = model.connections();
  // The server drops the model's connection, as xkill would, and no other:
  // connections of the tests run before this one in the same process may
  // still be open.
  const std::uint32_t client = model.clientBase();
  ASSERT_NE(client, 0u);
  XKillClient(display, client);
  XSync(display, False);

  setTitle(w, "read after the reconnection");
  XSync(display, False);
  auto again = listed(w);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->title, "read after the reconnection");
  EXPECT_GT(model.connections(), connections);
  EXPECT_TRUE(agrees());
}

TEST_F(WindowModelOnDesktop, AWindowKeptAboveStaysAnApplicationWindowInFront) {
  Window back = open(500, 300, 400, 300, "behind");
  Window above = open(300, 200, 400, 300, "kept above");
  ASSERT_TRUE(eventually([&] { return listed(back) && listed(above); }));
  state(above, 1, "_NET_WM_STATE_ABOVE");
  message(back, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
  XSync(display, False);
  ASSERT_TRUE(eventually([&] { return windows.scan(true).activeWindow == back; }));
  // Active, yet below the window kept above: the list puts that one first.
  auto list = windows.scan(true).windows;
  std::vector<Window> order;
  for (const auto& w : list)
    if (w.id == back || w.id == above) order.push_back(w.id);
  EXPECT_EQ(order, (std::vector<Window>{above, back}));
  auto w = listed(above);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->layer, 0);
  EXPECT_TRUE(w->normalType);
  // Where the two overlap the point is the window's kept above.
  auto owner = ownerAt(context.threadDisplay(), 550, 350);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->window, above);
}

// gedit kept always on top, driven through the real helper as a host would.
TEST_F(WindowModelOnDesktop, GeditKeptAboveIsListedShotAndDriven) {
  desktop::TempFolder folder;
  desktop::App gedit({"/usr/bin/gedit", "-s", folder / "above.txt"});
  std::string found;
  ASSERT_TRUE(eventually(
      [&] {
        found = desktop::run("xdotool search --onlyvisible --name 'above.txt' 2>/dev/null | head -n 1");
        return !found.empty();
      },
      60s))
      << "gedit did not come up";
  const std::string id = std::to_string(std::stoul(found));
  desktop::run("xdotool windowsize " + id + " 900 600 windowmove " + id + " 360 200");
  state(std::stoul(found), 1, "_NET_WM_STATE_ABOVE");
  XSync(display, False);
  ASSERT_TRUE(eventually([&] {
    return desktop::run("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
  }));

  std::string socket = folder / "helper.sock";
  desktop::Helper helper(socket);
  desktop::Peer peer(socket);
  std::string appId;
  ASSERT_TRUE(eventually([&] {
    json apps = peer.request({{"op", "listApps"}});
    for (const json& a : apps["result"]["apps"])
      if (a.value("appId", "").find("gedit") != std::string::npos && !a.value("windows", json::array()).empty()) {
        appId = a["appId"];
        return true;
      }
    return false;
  })) << "the helper never listed gedit with a window";
  json grant = peer.request({{"op", "grant"}, {"turn", "t"}, {"app", appId}});
  ASSERT_TRUE(grant.value("ok", false)) << grant.dump();

  json shot = peer.request({{"op", "screenshot"}, {"turn", "t"}, {"app", appId}}, Clock::now() + 30s);
  ASSERT_TRUE(shot.value("ok", false)) << shot.dump().substr(0, 400);
  const json& result = shot["result"];
  ASSERT_TRUE(result.contains("width") && result.contains("height")) << result.dump().substr(0, 400);
  double width = result["width"].get<double>(), height = result["height"].get<double>();

  json click = peer.request(
      {{"op", "click"}, {"turn", "t"}, {"app", appId}, {"x", std::round(width / 2)}, {"y", std::round(height / 2)}},
      Clock::now() + 30s);
  EXPECT_TRUE(click.value("ok", false)) << click.dump();
  json typed =
      peer.request({{"op", "type"}, {"turn", "t"}, {"app", appId}, {"text", "kept above"}}, Clock::now() + 30s);
  EXPECT_TRUE(typed.value("ok", false)) << typed.dump();
  // gedit marks its title once the text changed.
  EXPECT_TRUE(eventually([&] {
    return desktop::run("xprop -id " + id + " _NET_WM_NAME").find("\"*above.txt") != std::string::npos;
  })) << desktop::run("xprop -id " + id + " _NET_WM_NAME");
}

}  // namespace
}  // namespace vellora::x11
