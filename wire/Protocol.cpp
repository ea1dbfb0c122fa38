#include "wire/Protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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

namespace {
// Printable ASCII other than the quote and the backslash: bytes the
// library's escaper writes as they are. A screenshot's base64 is nothing
// else, and it is the bulk of every line that carries one; a pass that only
// looks, eight bytes at a time, costs a fraction of the escaper's decoding of
// each byte as UTF-8.
bool isPlain(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Whether any byte of x is zero, is below n, or is above n (n < 128).
  auto anyZero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  auto anyBelow = [](std::uint64_t x, std::uint64_t n) { return ((x - ones * n) & ~x & highs) != 0; };
  auto anyAbove = [](std::uint64_t x, std::uint64_t n) { return (((x + ones * (127 - n)) | x) & highs) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    if (anyBelow(x, 0x20) || anyAbove(x, 0x7e) || anyZero(x ^ (ones * '"')) || anyZero(x ^ (ones * '\\'))) return false;
  }
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The compact form nlohmann::json writes (no spaces, members in the object's
// own sorted order), written into one string: plain strings, integers,
// booleans and null by this writer, the rest (strings that need escapes,
// floats, binary values) by the library's own serializer into the same
// string, so the bytes are the library's throughout.
class LineWriter {
 public:
  explicit LineWriter(std::string& out)
      : out_(out),
        library_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace) {}

  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          if (!writePlain(key)) library(Json(key));
          out_ += ':';
          write(member);
        }
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const Json& element : value.get_ref<const Json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          write(element);
        }
        out_ += ']';
        return;
      }
      case Json::value_t::string:
        if (!writePlain(value.get_ref<const std::string&>())) library(value);
        return;
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::number_integer:
        writeInteger(value.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        writeInteger(value.get<std::uint64_t>());
        return;
      default:
        library(value);
        return;
    }
  }

 private:
  void library(const Json& value) { library_.dump(value, false, false, 0); }

  bool writePlain(const std::string& text) {
    if (!isPlain(text)) return false;
    // Room for the rest of the line too, so a big string is copied once.
    if (out_.capacity() - out_.size() < text.size() + 2)
      out_.reserve(std::max(2 * out_.capacity(), out_.size() + text.size() + 4096));
    out_ += '"';
    out_ += text;
    out_ += '"';
    return true;
  }

  template <typename Integer>
  void writeInteger(Integer value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> library_;
};
}  // namespace

std::string serialise(const Json& message) {
  std::string out;
  LineWriter(out).write(message);
  return out;
}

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
