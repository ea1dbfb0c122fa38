// Feeds arbitrary bytes, cut into arbitrary reads, through the line buffer
// and the session: every line must get exactly one well-formed response.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "overlay/OverlayControl.h"
#include "permissions/GuideControl.h"
#include "platform/sim/SimDesktop.h"
#include "server/LineBuffer.h"
#include "session/Session.h"

namespace {

class QuietOverlay final : public vellora::OverlayControl {
 public:
  void show(const vellora::ResolvedApp&, std::optional<std::uint32_t>, std::function<void()>,
            std::function<bool()>) override {}
  void hide() override {}
};

class QuietGuide final : public vellora::GuideControl {
 public:
  void start(bool, std::function<void(const std::string&)>) override {}
  void cancel() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vellora::sim::SimDesktop desktop;
  static vellora::Platform platform = desktop.platform();
  static QuietOverlay overlay;
  static QuietGuide guide;
  static auto session = vellora::Session::create(platform, overlay, guide);

  vellora::LineBuffer lines;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte chooses the read size, so cuts fall everywhere.
  std::size_t chunk = size ? (data[0] % 17) + 1 : 1;
  while (!bytes.empty()) {
    std::size_t n = std::min(chunk, bytes.size());
    lines.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    lines.drain([](std::string_view line) {
      vellora::Json r = session->handle(line);
      if (!r.is_object() || !r.contains("ok") || !r["ok"].is_boolean()) std::abort();
      if (!r["ok"].get<bool>() && !r["error"]["code"].is_string()) std::abort();
      // The line's own writer must write what the library's dump writes.
      if (vellora::protocol::serialise(r) != r.dump(-1, ' ', false, vellora::Json::error_handler_t::replace))
        std::abort();
    });
  }
  desktop.loop.runUntilIdle();
  return 0;
}
