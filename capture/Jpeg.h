// JPEG through libjpeg-turbo's TurboJPEG API. A compression factor from the
// quality ladder (1.0 least compression, 0.0 most) maps to TurboJPEG quality
// round(factor x 100), clamped to 1..100, with 4:2:0 chroma subsampling and
// the accurate integer DCT: 0.7 -> 70, 0.5 -> 50, 0.35 -> 35, 0.2 -> 20.
// The encoder is given Y, Cb and Cr planes made here (JpegPlanes) where the
// processor allows, the BGRX rows otherwise.
// Pictures of more than a few hundred rows are encoded in bands on a few
// threads kept for the process and joined with restart markers. Pure
// functions; safe on any thread (each thread keeps its own handles).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ScreenCapture.h"

namespace vellora::jpeg {

int quality(double factor);

// The picture's colour, alpha ignored; nullopt when the encoder fails.
std::optional<std::vector<std::uint8_t>> encode(const Picture& picture, double factor);
// The same in one piece on the calling thread, with no restart markers.
std::optional<std::vector<std::uint8_t>> encodeWhole(const Picture& picture, double factor);

// How encode() cuts a picture into bands of whole MCU rows encoded apart
// and joined with restart markers.
struct Bands {
  int count = 0;
  int rowsPerBand = 0;
  long interval = 0;  // MCUs per band
  int rowsOf(int band, int height) const { return std::min(rowsPerBand, height - band * rowsPerBand); }
};

// The bands encode() cuts a picture into, each encoded as soon as its rows
// are final, while the rest of the picture is still being made (told by a
// capture service, on its threads), and joined at the end into exactly the
// bytes encode(picture, factor) gives. Safe as the service's contract says:
// begin, then rowsFinal from any threads, then take after the completion.
class BandedEncoding final : public PictureRows {
 public:
  explicit BandedEncoding(double factor);
  ~BandedEncoding() override;
  BandedEncoding(const BandedEncoding&) = delete;
  BandedEncoding& operator=(const BandedEncoding&) = delete;

  void begin(const Picture& picture) override;
  void rowsFinal(const Picture& picture, int first, int count) override;
  // encode(picture, factor), when every band of this very picture was
  // encoded from rows told since the last begin; nullopt otherwise.
  std::optional<std::vector<std::uint8_t>> take(const Picture& picture);
  double factor() const { return factor_; }

 private:
  bool isTheOneBegun(const Picture& picture) const;

  const double factor_;
  const std::uint8_t* pixels_ = nullptr;
  int width_ = 0, height_ = 0, stride_ = 0;
  std::optional<Bands> bands_;
  std::unique_ptr<std::atomic<int>[]> told_;  // rows told, per band
  std::vector<std::vector<std::uint8_t>> parts_;
  std::vector<char> encoded_;  // each written by the band's one encoder, read after the completion
};

// Opaque BGRA pixels of a JPEG stream; nullopt when it does not decode.
std::optional<Picture> decode(const std::vector<std::uint8_t>& bytes);

}  // namespace vellora::jpeg
