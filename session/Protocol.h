// The wire format: one compact JSON object per line, the three response
// shapes and the argument rules every operation shares. Pure functions;
// safe on any thread.
//
// Numbers: requests are parsed with nlohmann::json, which keeps integers
// (signed and unsigned 64-bit) apart from doubles and booleans. A required
// number accepts any JSON number, and a boolean as 1 or 0; an integer too
// large for 64 bits arrives as a double. Integer arguments accept integral
// values only, saturating at the 64-bit range.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellora {

using Json = nlohmann::json;

namespace protocol {

inline constexpr int version = 1;

// Parses one line; nullopt when it is not JSON or its top level is not an
// object.
std::optional<Json> parseRequest(std::string_view line);

// Compact JSON; invalid UTF-8 in strings is replaced rather than failing.
std::string serialise(const Json& message);

Json success(const Json& id, Json result);
Json failure(const Json& id, const std::string& code, const std::string& message);
Json unreadable();

// A required string: present, a string, not empty. Throws the
// "<key> is missing" bad-request error otherwise.
std::string string(const Json& request, const char* key);
// A required number: any JSON number, or a boolean as 1 or 0.
double number(const Json& request, const char* key);
// An optional string, or nullopt when absent or of another type.
std::optional<std::string> optionalString(const Json& request, const char* key);
// An optional boolean: false unless a JSON boolean true.
bool flag(const Json& request, const char* key);
// An optional integral number, saturated to 64 bits; nullopt when absent,
// not a number, or not integral.
std::optional<std::int64_t> integer(const Json& request, const char* key);
// An optional window number taken as unsigned 32-bit; nullopt when absent or
// not a number.
std::optional<std::uint32_t> windowNumber(const Json& request, const char* key);

}  // namespace protocol
}  // namespace vellora
