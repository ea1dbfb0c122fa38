#include "wire/Protocol.h"

#include <cmath>
#include <limits>

#include "wire/HelperError.h"

namespace vellora::protocol {

namespace {
// One pass over the bytes before the parser sees them. The reader takes a
// NUL byte for the end of its input and would serve what came before it;
// and a tree deeper than maxDepth would be walked recursively later. The
// string tracking is exact for valid JSON, and an invalid line is
// unreadable whatever this pass says.
bool withinBounds(std::string_view line) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : line) {
    if (c == '\0') return false;
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}
}  // namespace

std::optional<Json> parseRequest(std::string_view line) {
  if (!withinBounds(line)) return std::nullopt;
  Json parsed = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string serialise(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json success(const Json& id, Json result) { return Json{{"id", id}, {"ok", true}, {"result", std::move(result)}}; }

Json failure(const Json& id, const std::string& code, const std::string& message) {
  return Json{{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

Json unreadable() {
  return Json{{"ok", false}, {"error", {{"code", errc::badRequest}, {"message", "not a JSON object"}}}};
}

namespace {
const Json* find(const Json& request, const char* key) {
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

[[noreturn]] void missing(const char* key) { throw HelperError(errc::badRequest, std::string(key) + " is missing"); }
}  // namespace

std::string string(const Json& request, const char* key) {
  const Json* v = find(request, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) missing(key);
  return v->get<std::string>();
}

double number(const Json& request, const char* key) {
  const Json* v = find(request, key);
  if (v && v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (!v || !v->is_number()) missing(key);
  return v->get<double>();
}

std::optional<std::string> optionalString(const Json& request, const char* key) {
  const Json* v = find(request, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool flag(const Json& request, const char* key) {
  const Json* v = find(request, key);
  return v && v->is_boolean() && v->get<bool>();
}

namespace {
std::optional<std::int64_t> integral(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::int64_t> integer(const Json& request, const char* key) {
  const Json* v = find(request, key);
  if (!v) return std::nullopt;
  return integral(*v);
}

std::optional<std::uint32_t> windowNumber(const Json& request, const char* key) {
  const Json* v = find(request, key);
  if (!v || v->is_null()) return std::nullopt;
  std::optional<std::int64_t> n = integral(*v);
  if (!n || *n < 0 || *n > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    throw HelperError(errc::badRequest, std::string(key) +
                                            " is not a window number: give a whole number from 0 to 4294967295, "
                                            "or leave it out");
  return static_cast<std::uint32_t>(*n);
}

}  // namespace vellora::protocol
