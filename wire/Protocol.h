// The wire format: one compact JSON object per line, the three response
// shapes and the argument rules every operation shares. Pure functions;
// safe on any thread.
//
// Numbers: requests are parsed with nlohmann::json, which keeps integers
// (signed and unsigned 64-bit) apart from doubles and booleans. A required
// number accepts any JSON number, and a boolean as 1 or 0; an integer too
// large for 64 bits arrives as a double. Every integer argument follows one
// rule (`integer`): a JSON integer or a double without a fractional part,
// so 2.0 is 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vellora {

using Json = nlohmann::json;

namespace protocol {

inline constexpr int version = 1;

// The deepest nesting of arrays and objects a request line may have, the
// request object itself counting 1. No real request comes near it; it keeps
// everything that walks a request recursively (copying the id, writing it
// back) well inside the stack.
inline constexpr std::size_t maxDepth = 512;

// Parses one line; nullopt when it is not JSON, its top level is not an
// object, it holds a NUL byte, or it nests deeper than maxDepth.
std::optional<Json> parseRequest(std::string_view line);

// Compact JSON; invalid UTF-8 in strings is replaced rather than failing.
// Byte for byte what nlohmann::json's compact dump writes, but a string that
// needs no escape (a screenshot's base64) is copied as it is instead of going
// through the escaper.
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
// An optional integer argument: a JSON integer, or a double with no
// fractional part (hosts that write every number as a float send 2.0),
// saturated to 64 bits. nullopt when absent, not a number, or not integral.
std::optional<std::int64_t> integer(const Json& request, const char* key);
// An optional window number: nullopt when absent or null; otherwise an
// integer (by the rule above) from 0 to 2^32 - 1. Anything else names no
// window and throws a bad-request error, so that input never goes out
// without the window restriction the peer asked for.
std::optional<std::uint32_t> windowNumber(const Json& request, const char* key);

}  // namespace protocol
}  // namespace vellora
