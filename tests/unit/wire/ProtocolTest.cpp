// The argument rules every operation shares, as the peer writes numbers:
// integers, floats with and without a fraction, numbers beyond 64 bits,
// booleans and other types.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "wire/HelperError.h"
#include "wire/Protocol.h"

namespace vellora {
namespace {

// Each case is the argument's JSON text, so the number reaches the reader
// exactly as a peer writes it (2.0 stays a float, 1e20 a double).
Json withArgument(const std::string& value) {
  return protocol::parseRequest(R"({"op":"x","a":)" + value + "}").value();
}

TEST(ProtocolTest, ARequiredNumberTakesAnyNumberAndABooleanAsOneOrZero) {
  static const struct {
    const char* value;
    std::optional<double> expected;  // nullopt: "a is missing"
  } cases[] = {
      {"3", 3},
      {"-3", -3},
      {"2.5", 2.5},
      {"1e3", 1000},
      {"18446744073709551615", 18446744073709551615.0},
      {"true", 1},
      {"false", 0},
      {"\"3\"", std::nullopt},
      {"null", std::nullopt},
      {"[3]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Json request = withArgument(c.value);
    if (c.expected) {
      EXPECT_EQ(protocol::number(request, "a"), *c.expected);
    } else {
      try {
        protocol::number(request, "a");
        ADD_FAILURE() << "accepted";
      } catch (const HelperError& e) {
        EXPECT_EQ(e.code(), "bad-request");
        EXPECT_EQ(e.message(), "a is missing");
      }
    }
  }
  EXPECT_THROW(protocol::number(Json::object(), "a"), HelperError);
}

TEST(ProtocolTest, AnIntegerArgumentIsAnyIntegralNumberWhetherWrittenAsIntegerOrFloat) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  static const struct {
    const char* value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"2", 2},
      {"2.0", 2},
      {"2e0", 2},
      {"-7.0", -7},
      {"-0.0", 0},
      {"2.5", std::nullopt},
      {"1e-300", std::nullopt},
      {"9223372036854775807", most},
      {"9223372036854775808", most},
      {"18446744073709551615", most},
      {"1e20", most},
      {"-9223372036854775808", least},
      {"-1e20", least},
      {"true", std::nullopt},
      {"\"2\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(protocol::integer(withArgument(c.value), "a"), c.expected);
  }
  EXPECT_EQ(protocol::integer(Json::object(), "a"), std::nullopt);
}

TEST(ProtocolTest, AWindowNumberIsA32BitWholeNumberAndAnythingElseIsRefused) {
  static const struct {
    const char* value;
    std::optional<std::uint32_t> expected;
    bool refused;
  } cases[] = {
      {"7", 7, false},
      {"7.0", 7, false},
      {"0", 0, false},
      {"4294967295", 4294967295u, false},
      {"4294967295.0", 4294967295u, false},
      {"null", std::nullopt, false},
      // Each of these once wrapped to another window or was dropped.
      {"4294967303", std::nullopt, true},
      {"4294967296", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"-1.0", std::nullopt, true},
      {"7.5", std::nullopt, true},
      {"1e300", std::nullopt, true},
      {"18446744073709551615", std::nullopt, true},
      {"1e20", std::nullopt, true},
      {"\"7\"", std::nullopt, true},
      {"true", std::nullopt, true},
      {"[7]", std::nullopt, true},
      {"{}", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Json request = withArgument(c.value);
    if (!c.refused) {
      EXPECT_EQ(protocol::windowNumber(request, "a"), c.expected);
      continue;
    }
    try {
      protocol::windowNumber(request, "a");
      ADD_FAILURE() << "accepted";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code(), "bad-request");
      EXPECT_EQ(e.message(), "a is not a window number: give a whole number from 0 to 4294967295, or leave it out");
    }
  }
  EXPECT_EQ(protocol::windowNumber(Json::object(), "a"), std::nullopt);
}

}  // namespace
}  // namespace vellora
