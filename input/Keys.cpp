#include "input/Keys.h"

#include <unicode/ustring.h>

#include <vector>

#include "wire/HelperError.h"

namespace vellora::Keys {

namespace {

struct KeyName {
  const char* name;
  std::uint16_t code;
};

// macOS virtual key codes of the ANSI layout: physical positions, so "a" is
// 0 and "s" is 1. Aliases share a code; 10 is the ISO section key and is not
// named.
constexpr KeyName keyNames[] = {
    // letters
    {"a", 0},
    {"s", 1},
    {"d", 2},
    {"f", 3},
    {"h", 4},
    {"g", 5},
    {"z", 6},
    {"x", 7},
    {"c", 8},
    {"v", 9},
    {"b", 11},
    {"q", 12},
    {"w", 13},
    {"e", 14},
    {"r", 15},
    {"y", 16},
    {"t", 17},
    {"o", 31},
    {"u", 32},
    {"i", 34},
    {"p", 35},
    {"l", 37},
    {"j", 38},
    {"k", 40},
    {"n", 45},
    {"m", 46},
    // digits
    {"1", 18},
    {"2", 19},
    {"3", 20},
    {"4", 21},
    {"6", 22},
    {"5", 23},
    {"9", 25},
    {"7", 26},
    {"8", 28},
    {"0", 29},
    // punctuation
    {"=", 24},
    {"-", 27},
    {"]", 30},
    {"[", 33},
    {"'", 39},
    {";", 41},
    {"\\", 42},
    {",", 43},
    {"/", 44},
    {".", 47},
    {"`", 50},
    // named keys
    {"return", 36},
    {"enter", 36},
    {"tab", 48},
    {"space", 49},
    {"delete", 51},
    {"backspace", 51},
    {"escape", 53},
    {"esc", 53},
    {"forwarddelete", 117},
    {"home", 115},
    {"end", 119},
    {"pageup", 116},
    {"pagedown", 121},
    {"left", 123},
    {"right", 124},
    {"down", 125},
    {"up", 126},
    // function keys
    {"f1", 122},
    {"f2", 120},
    {"f3", 99},
    {"f4", 118},
    {"f5", 96},
    {"f6", 97},
    {"f7", 98},
    {"f8", 100},
    {"f9", 101},
    {"f10", 109},
    {"f11", 103},
    {"f12", 111},
};

struct ModifierWord {
  std::string_view word;
  std::uint64_t flag;
};

constexpr ModifierWord modifierWords[] = {
    {"cmd", flags::command}, {"command", flags::command}, {"super", flags::super},  {"meta", flags::super},
    {"win", flags::super},   {"shift", flags::shift},     {"ctrl", flags::control}, {"control", flags::control},
    {"alt", flags::option},  {"option", flags::option},   {"opt", flags::option},   {"fn", flags::secondaryFn},
};

std::string_view trimmed(std::string_view piece) {
  constexpr std::string_view blanks = " \t";
  auto first = piece.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = piece.find_last_not_of(blanks);
  return piece.substr(first, last - first + 1);
}

}  // namespace

const std::unordered_map<std::string, std::uint16_t>& codes() {
  // A function-local static: built once, safely when two threads arrive
  // together; never destroyed, as a request may still run while the
  // process ends.
  static const auto& table = *new std::unordered_map<std::string, std::uint16_t>([] {
    std::unordered_map<std::string, std::uint16_t> t;
    for (const auto& k : keyNames) t.emplace(k.name, k.code);
    return t;
  }());
  return table;
}

std::optional<std::uint16_t> code(std::string_view name) {
  const auto& table = codes();
  auto it = table.find(std::string(name));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> modifier(std::string_view word) {
  for (const auto& m : modifierWords)
    if (m.word == word) return m.flag;
  return std::nullopt;
}

std::string lowercased(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> wide(text.size() + 1);
  int32_t wideLength = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  // Lower-casing may lengthen the text (U+0130 becomes two code points):
  // ask for the length first when the first guess is short.
  std::vector<UChar> lower(wideLength + 8);
  status = U_ZERO_ERROR;
  int32_t lowerLength =
      u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wideLength, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(lowerLength + 1);
    status = U_ZERO_ERROR;
    lowerLength = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wideLength, "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);

  std::string out(static_cast<std::size_t>(lowerLength) * 3 + 1, '\0');
  int32_t outLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, lower.data(), lowerLength, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(outLength);
  return out;
}

Combination parse(std::string_view combination) {
  std::string lower = lowercased(combination);
  std::uint64_t flagWord = 0;
  std::optional<std::uint16_t> key;

  std::string_view rest = lower;
  while (true) {
    auto plus = rest.find('+');
    std::string_view raw = rest.substr(0, plus);
    if (!raw.empty()) {
      std::string_view piece = trimmed(raw);
      if (auto flag = modifier(piece)) {
        flagWord |= *flag;
      } else {
        std::optional<std::uint16_t> found = key ? std::nullopt : code(piece);
        if (!found) throw HelperError(errc::badRequest, "unknown key " + std::string(piece));
        key = found;
      }
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }

  if (!key) throw HelperError(errc::badRequest, "no key in " + std::string(combination));
  return {*key, flagWord};
}

}  // namespace vellora::Keys
