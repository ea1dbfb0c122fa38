// The key-name table and the combination parser.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "input/Keys.h"
#include "wire/HelperError.h"

namespace vellora {
namespace {

using namespace Keys::flags;

TEST(KeysTest, TableHoldsExactlyTheNamedKeysAndAliasesShareCodes) {
  const auto& table = Keys::codes();
  EXPECT_EQ(table.size(), 76u);
  static const struct {
    const char* name;
    std::uint16_t code;
  } cases[] = {
      {"a", 0},
      {"s", 1},
      {"b", 11},
      {"m", 46},
      {"0", 29},
      {"5", 23},
      {"=", 24},
      {"\\", 42},
      {"`", 50},
      {"'", 39},
      {"return", 36},
      {"enter", 36},
      {"delete", 51},
      {"backspace", 51},
      {"escape", 53},
      {"esc", 53},
      {"forwarddelete", 117},
      {"home", 115},
      {"pageup", 116},
      {"up", 126},
      {"f1", 122},
      {"f3", 99},
      {"f12", 111},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Keys::code(c.name).has_value());
    EXPECT_EQ(*Keys::code(c.name), c.code);
  }
  std::set<std::uint16_t> used;
  for (const auto& [name, code] : table) used.insert(code);
  EXPECT_EQ(used.count(10), 0u);
  EXPECT_EQ(used.size(), 73u);  // enter, backspace and esc are aliases
  for (const char* absent : {"+", "plus", "f13", "kp_enter", "shift", "cmd", "A"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(Keys::code(absent).has_value());
  }
}

TEST(KeysTest, ParsesCombinationsIntoOneKeyAndItsFlags) {
  static const struct {
    const char* combination;
    std::uint16_t key;
    std::uint64_t flags;
  } cases[] = {
      {"cmd+shift+t", 17, 0x00120000},
      {"Cmd + A", 0, command},
      {"A", 0, 0},
      {"ctrl+alt+delete", 51, 0x000C0000},
      {"enter", 36, 0},
      {"return", 36, 0},
      {"esc", 53, 0},
      {"escape", 53, 0},
      {"cmd++a", 0, command},
      {"+a+", 0, 0},
      {"a+cmd", 0, command},
      {"command+cmd+a", 0, command},
      // Super, the logo key, is its own modifier on Linux, not the shortcut key.
      {"super+a", 0, super},
      {"meta+a", 0, super},
      {"win+a", 0, super},
      {"Super+Meta+win+l", 37, super},
      {"cmd+super+q", 12, command | super},
      {"opt+option+alt+x", 7, option},
      {"control+ctrl+fn+f5", 96, control | secondaryFn},
      {"\tshift\t+ \t/ ", 44, shift},
      {"SHIFT+PageDown", 121, shift},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    Keys::Combination parsed = Keys::parse(c.combination);
    EXPECT_EQ(parsed.key, c.key);
    EXPECT_EQ(parsed.flags, c.flags);
  }
}

TEST(KeysTest, RefusesCombinationsWithTheExactMessages) {
  static const struct {
    const char* combination;
    const char* message;
  } cases[] = {
      {"cmd", "no key in cmd"},
      {"", "no key in "},
      {"+", "no key in +"},
      {"++", "no key in ++"},
      {"Shift+Cmd", "no key in Shift+Cmd"},
      {" Shift + Cmd ", "no key in  Shift + Cmd "},
      {"a+b", "unknown key b"},
      {"cmd+Foo", "unknown key foo"},
      {"cmd+ +a", "unknown key "},
      {"f13", "unknown key f13"},
      {"plus", "unknown key plus"},
      {"cmd+a+a", "unknown key a"},
      // Line breaks are not trimmed away.
      {"cmd+a\n", "unknown key a\n"},
      // Lower-casing is the full Unicode one, not ASCII only.
      {"cmd+ÄÖ", "unknown key äö"},
      {"İ", "unknown key i\xCC\x87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combination);
    try {
      Keys::parse(c.combination);
      ADD_FAILURE() << "parsed";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code(), "bad-request");
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(KeysTest, TableIsBuiltOnceWhenThreadsArriveTogether) {
  std::vector<std::thread> threads;
  std::vector<const void*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &Keys::codes(); });
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace vellora
