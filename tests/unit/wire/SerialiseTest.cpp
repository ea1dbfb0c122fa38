// The response line's bytes: the writer copies strings that need no escape
// as they are and must still write exactly what nlohmann::json's compact
// dump writes, escapes, replaced UTF-8, numbers and nesting included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "capture/Base64.h"
#include "wire/Protocol.h"

namespace vellora {
namespace {

std::string dumped(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A screenshot answer as the capture writes it: a JPEG-sized run of bytes
// as base64 beside the picture's size.
Json screenshotAnswer(std::size_t bytes) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(bytes);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return protocol::success(Json(3), Json{{"image", base64::encode(data)}, {"width", 1568}, {"height", 882}});
}

TEST(SerialiseTest, WritesTheSameBytesAsTheLibrarysCompactDump) {
  const std::string invalidUtf8 = "a\xff\xfe b \xc3";
  const Json cases[] = {
      Json::object(),
      Json::array(),
      Json(nullptr),
      Json(true),
      Json("plain"),
      Json(""),
      Json{{"id", nullptr}, {"ok", true}, {"result", Json::object()}},
      protocol::failure(Json("x"), "bad-request", "unknown op sh -c \"x\""),
      protocol::unreadable(),
      // Everything the escaper rewrites: quotes, backslashes, control
      // characters, DEL, non-ASCII, invalid UTF-8, and each in a key too.
      Json{{"text", "line\nnext\t\"quoted\" back\\slash \x01\x1f \x7f end"}},
      Json{{"text", "café 😀 \u2028"}},
      Json{{"text", invalidUtf8}},
      Json{{"ke\"y\n", 1}, {"ü", 2}, {invalidUtf8, 3}},
      // Numbers at their edges, floats as the library writes them.
      Json::array({0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                   std::numeric_limits<std::uint64_t>::max(), 0.1, -2.5e-300, 1e300, 2.0, -0.0,
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}),
      // An id copied from a request may be any value, nested deeply.
      Json{{"id", Json::parse(std::string(200, '[') + R"({"image":"a\"b"})" + std::string(200, ']'))},
           {"ok", true},
           {"result", Json{{"apps", Json::array({Json{{"appId", "org.gnome.gedit"}, {"name", "Text Editor"}}})}}}},
      Json::binary({1, 2, 3}),
      screenshotAnswer(86000),
  };
  for (const Json& message : cases) {
    std::string expected = dumped(message);
    SCOPED_TRACE(expected.substr(0, 120));
    EXPECT_EQ(protocol::serialise(message), expected);
  }
}

TEST(SerialiseTest, EveryByteValueAtEveryPlaceOfAWordIsWrittenAsTheLibraryWritesIt) {
  // The plain-text test reads eight bytes at a time: each byte value in each
  // lane of the first word, in the second, and in the tail after them.
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'A');
      text[at] = static_cast<char>(byte);
      Json message{{"text", text}};
      ASSERT_EQ(protocol::serialise(message), dumped(message)) << "byte " << byte << " at " << at;
    }
  }
}

TEST(SerialiseTest, AScreenshotAnswerParsesBackToTheSameAnswer) {
  Json answer = screenshotAnswer(86000);
  std::string line = protocol::serialise(answer);
  Json again = Json::parse(line);
  EXPECT_EQ(again, answer);
  // The base64 sits in the line unchanged, quoted once.
  const auto& image = answer["result"]["image"].get_ref<const std::string&>();
  EXPECT_NE(line.find("\"image\":\"" + image + "\""), std::string::npos);
  EXPECT_EQ(base64::decode(again["result"]["image"].get<std::string>()).value().size(), 86000u);
}

}  // namespace
}  // namespace vellora
