// The translation of raw window descriptions: required fields, defaults and
// the order of what is kept.
#include <gtest/gtest.h>

#include "apps/WindowList.h"
#include "platform/sim/SimWindowServer.h"

namespace vellora {
namespace {

using nlohmann::json;

json bounds(double x, double y, double w, double h) { return {{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}}; }

json description(std::uint32_t id, json overrides = json::object()) {
  json d = {{"kCGWindowNumber", id}, {"kCGWindowOwnerPID", 100},    {"kCGWindowBounds", bounds(10, 20, 300, 200)},
            {"kCGWindowLayer", 0},   {"kCGWindowName", "Untitled"}, {"kCGWindowAlpha", 1.0}};
  for (auto& [k, v] : overrides.items()) {
    if (v.is_null())
      d.erase(k);
    else
      d[k] = v;
  }
  return d;
}

TEST(WindowListTest, ReadsEveryFieldOfACompleteDescription) {
  json d = description(42, {{"kCGWindowOwnerPID", -7},
                            {"kCGWindowBounds", bounds(-1.5, 2.25, 640, 480.5)},
                            {"kCGWindowLayer", 25},
                            {"kCGWindowName", "Inbox"},
                            {"kCGWindowAlpha", 0.5}});
  auto list = windowInfos(json::array({d}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (WindowInfo{42, -7, 25, Rect{-1.5, 2.25, 640, 480.5}, "Inbox", 0.5}));
  EXPECT_FALSE(list[0].isNormal());
}

TEST(WindowListTest, UnreadableOptionalFieldsTakeTheirDefaults) {
  static const struct {
    const char* what;
    json overrides;
    std::int64_t layer;
    std::string title;
    double alpha;
  } cases[] = {
      {"no layer", {{"kCGWindowLayer", nullptr}}, 0, "Untitled", 1.0},
      {"layer as text", {{"kCGWindowLayer", "3"}}, 0, "Untitled", 1.0},
      {"fractional layer", {{"kCGWindowLayer", 2.5}}, 0, "Untitled", 1.0},
      {"layer written as a whole double", {{"kCGWindowLayer", 8.0}}, 8, "Untitled", 1.0},
      {"negative layer", {{"kCGWindowLayer", -20}}, -20, "Untitled", 1.0},
      {"no name", {{"kCGWindowName", nullptr}}, 0, "", 1.0},
      {"name as number", {{"kCGWindowName", 5}}, 0, "", 1.0},
      {"no alpha", {{"kCGWindowAlpha", nullptr}}, 0, "Untitled", 1.0},
      {"alpha as text", {{"kCGWindowAlpha", "0"}}, 0, "Untitled", 1.0},
      {"alpha as boolean", {{"kCGWindowAlpha", false}}, 0, "Untitled", 1.0},
      {"invisible window stays", {{"kCGWindowAlpha", 0}}, 0, "Untitled", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = windowInfos(json::array({description(1, c.overrides)}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].layer, c.layer);
    EXPECT_EQ(list[0].title, c.title);
    EXPECT_EQ(list[0].alpha, c.alpha);
  }
}

TEST(WindowListTest, DropsOnlyDescriptionsWithoutUsableNumberOwnerOrBounds) {
  static const struct {
    const char* what;
    json overrides;
  } cases[] = {
      {"no number", {{"kCGWindowNumber", nullptr}}},
      {"negative number", {{"kCGWindowNumber", -1}}},
      {"number beyond 32 bits", {{"kCGWindowNumber", 4294967296ull}}},
      {"fractional number", {{"kCGWindowNumber", 3.5}}},
      {"number as text", {{"kCGWindowNumber", "3"}}},
      {"number as boolean", {{"kCGWindowNumber", true}}},
      {"no owner", {{"kCGWindowOwnerPID", nullptr}}},
      {"owner beyond 32 bits", {{"kCGWindowOwnerPID", 2147483648ll}}},
      {"owner as text", {{"kCGWindowOwnerPID", "100"}}},
      {"no bounds", {{"kCGWindowBounds", nullptr}}},
      {"bounds without Height", {{"kCGWindowBounds", {{"X", 0}, {"Y", 0}, {"Width", 10}}}}},
      {"bounds with text Width", {{"kCGWindowBounds", {{"X", 0}, {"Y", 0}, {"Width", "10"}, {"Height", 5}}}}},
      {"bounds as array", {{"kCGWindowBounds", json::array({0, 0, 10, 10})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = windowInfos(json::array({description(1), description(2, c.overrides), description(3)}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 1u);
    EXPECT_EQ(list[1].id, 3u);
  }
}

TEST(WindowListTest, KeepsTheServersFrontToBackOrderAndExtremeValues) {
  json d = json::array({description(4294967295u, {{"kCGWindowOwnerPID", 2147483647}}), "not a dictionary",
                        description(0, {{"kCGWindowNumber", 7.0}}), json::array(), description(5)});
  auto list = windowInfos(d);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 4294967295u);
  EXPECT_EQ(list[0].pid, 2147483647);
  EXPECT_EQ(list[1].id, 7u);
  EXPECT_EQ(list[2].id, 5u);
}

TEST(WindowListTest, AnEmptyOrMissingAnswerIsAnEmptyList) {
  sim::SimWindowServer server;
  EXPECT_TRUE(onScreenWindows(server).empty());
  server.setDescriptions(std::nullopt);
  EXPECT_TRUE(onScreenWindows(server).empty());
  server.setDescriptions(json{{"kCGWindowNumber", 1}});
  EXPECT_TRUE(onScreenWindows(server).empty());
  server.setDescriptions(json::array({description(9)}));
  ASSERT_EQ(onScreenWindows(server).size(), 1u);
  EXPECT_TRUE(onScreenWindows(server)[0].isNormal());
}

// A window server that names its lists, as the X backend's model does.
class NamingServer : public WindowServer {
 public:
  std::optional<nlohmann::json> windowDescriptions() override { return list; }
  Listing windowDescriptionsUnless(std::uint64_t known) override {
    if (version != 0 && known == version) return {true, std::nullopt, version};
    ++described;
    return {false, list, version};
  }
  std::optional<nlohmann::json> list = json::array({description(1)});
  std::uint64_t version = 0;
  int described = 0;
};

TEST(WindowListTest, AListTheServerNamesAsTheSameIsReadOnceAndShared) {
  NamingServer server;
  server.version = 1001;
  auto first = sharedOnScreenWindows(server);
  auto again = sharedOnScreenWindows(server);
  EXPECT_EQ(first, again);
  EXPECT_EQ(server.described, 1);
  ASSERT_EQ(first->size(), 1u);

  // A new list under a new name is read, and kept in place of the first.
  server.list = json::array({description(2), description(3)});
  server.version = 1002;
  auto changed = sharedOnScreenWindows(server);
  ASSERT_EQ(changed->size(), 2u);
  EXPECT_EQ((*changed)[0].id, 2u);
  EXPECT_EQ(sharedOnScreenWindows(server), changed);
  EXPECT_EQ(server.described, 2);

  // An unnamed list is read on every call, and a server that stops
  // answering gives the empty list, not the one kept.
  NamingServer unnamed;
  unnamed.list = json::array({description(4)});
  EXPECT_EQ((*sharedOnScreenWindows(unnamed))[0].id, 4u);
  EXPECT_EQ((*sharedOnScreenWindows(unnamed))[0].id, 4u);
  EXPECT_EQ(unnamed.described, 2);
  server.list = std::nullopt;
  server.version = 1003;
  EXPECT_TRUE(sharedOnScreenWindows(server)->empty());
  EXPECT_EQ(onScreenWindows(unnamed).size(), 1u);
}

}  // namespace
}  // namespace vellora
