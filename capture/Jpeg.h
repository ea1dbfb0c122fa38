// JPEG through libjpeg-turbo's TurboJPEG API. A compression factor from the
// quality ladder (1.0 least compression, 0.0 most) maps to TurboJPEG quality
// round(factor x 100), clamped to 1..100, with 4:2:0 chroma subsampling and
// the accurate integer DCT: 0.7 -> 70, 0.5 -> 50, 0.35 -> 35, 0.2 -> 20.
// Pictures of more than a few hundred rows are encoded in bands on a few
// threads kept for the process and joined with restart markers. Pure
// functions; safe on any thread (each thread keeps its own handles).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ScreenCapture.h"

namespace vellora::jpeg {

int quality(double factor);

// The picture's colour, alpha ignored; nullopt when the encoder fails.
std::optional<std::vector<std::uint8_t>> encode(const Picture& picture, double factor);
// The same in one piece on the calling thread, with no restart markers.
std::optional<std::vector<std::uint8_t>> encodeWhole(const Picture& picture, double factor);

// Opaque BGRA pixels of a JPEG stream; nullopt when it does not decode.
std::optional<Picture> decode(const std::vector<std::uint8_t>& bytes);

}  // namespace vellora::jpeg
