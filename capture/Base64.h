// Standard base64 (A-Z a-z 0-9 + /, padded with =, no line breaks). Pure;
// safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::base64 {

std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const std::vector<std::uint8_t>& bytes) { return encode(bytes.data(), bytes.size()); }
// nullopt for anything but padded standard base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace vellora::base64
