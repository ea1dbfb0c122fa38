// Byte-wise text helpers for names the desktop spells in ASCII (desktop
// file ids, WM_CLASS, theme and icon file names).
#pragma once

#include <string>
#include <string_view>

namespace vellora::x11 {

inline bool endsWith(std::string_view s, std::string_view ending) {
  return s.size() >= ending.size() && s.compare(s.size() - ending.size(), ending.size(), ending) == 0;
}

// ASCII letters lowered; every other byte, UTF-8 among them, kept.
inline std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace vellora::x11
