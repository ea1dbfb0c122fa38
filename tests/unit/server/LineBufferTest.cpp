#include "server/LineBuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace vellora {
namespace {

std::vector<std::string> cut(const std::vector<std::string>& reads, std::size_t* left = nullptr) {
  LineBuffer buffer;
  std::vector<std::string> lines;
  for (const auto& r : reads) {
    buffer.append(r);
    buffer.drain([&](std::string_view l) { lines.emplace_back(l); });
  }
  if (left) *left = buffer.pendingSize();
  return lines;
}

TEST(LineBufferTest, CutsLinesWhereverTheReadsFall) {
  static const struct {
    std::vector<std::string> reads;
    std::vector<std::string> lines;
    std::size_t left;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}, 0},           {{"a", "b", "c\n"}, {"abc"}, 0},  {{"a\n\n\nb\n"}, {"a", "b"}, 0},
      {{"a\r\n", "\r\n"}, {"a\r", "\r"}, 0}, {{"a\nunterminated"}, {"a"}, 12}, {{"\n", "\n"}, {}, 0},
      {{"x", "", "\ny"}, {"x"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reads));
    std::size_t left = 0;
    EXPECT_EQ(cut(c.reads, &left), c.lines);
    EXPECT_EQ(left, c.left);
  }
}

TEST(LineBufferTest, KeepsALineLongerThanOneReadWhole) {
  std::string big(300000, 'q');
  std::vector<std::string> reads;
  for (std::size_t i = 0; i < big.size(); i += 65536) reads.push_back(big.substr(i, 65536));
  reads.push_back("\nnext\n");
  auto lines = cut(reads);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "next");
}

TEST(LineBufferTest, TellsWhichLineHasNoCompleteLineBufferedAfterIt) {
  static const struct {
    std::vector<std::string> reads;
    std::vector<std::string> marked;  // each line, "!" after it when told it is the last
  } cases[] = {
      {{"a\nb\n"}, {"a", "b!"}},
      {{"a\nb"}, {"a!"}},
      {{"a\n", "b\nc\n"}, {"a!", "b", "c!"}},
      {{"a", "b\nc", "\n"}, {"ab!", "c!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reads));
    LineBuffer buffer;
    std::vector<std::string> marked;
    for (const auto& r : c.reads) {
      buffer.append(r);
      buffer.drain([&](std::string_view l, bool last) { marked.push_back(std::string(l) + (last ? "!" : "")); });
    }
    EXPECT_EQ(marked, c.marked);
  }
}

}  // namespace
}  // namespace vellora
