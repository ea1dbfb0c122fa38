// User-perceived characters (extended grapheme clusters) of UTF-8 text, as
// a person counts them: "é" written with a combining accent or a flag emoji
// is one. Pure functions over ICU's break rules; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::text {

// Byte offsets where each cluster ends, in order; the last is text.size().
std::vector<std::size_t> graphemeEnds(std::string_view utf8);

// The text cut after its first `count` clusters (whole when shorter).
std::string_view firstGraphemes(std::string_view utf8, std::size_t count);

}  // namespace vellora::text
