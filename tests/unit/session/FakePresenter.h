// Records what the session asked of the overlay and the guide, in order, the
// way the real ones receive it on the main thread.
#pragma once

#include <string>
#include <vector>

#include "overlay/OverlayControl.h"
#include "permissions/GuideControl.h"

namespace vellora::testing {

class RecordingOverlay final : public OverlayControl {
 public:
  std::vector<std::string> calls;
  std::function<void()> onStop;
  std::function<bool()> onIdle;

  void show(const ResolvedApp& app, std::optional<std::uint32_t>, std::function<void()> stop,
            std::function<bool()> idle) override {
    calls.push_back("show " + app.appId);
    onStop = std::move(stop);
    onIdle = std::move(idle);
  }
  void hide() override { calls.push_back("hide"); }
};

class RecordingGuide final : public GuideControl {
 public:
  std::vector<std::string> calls;
  std::function<void(const std::string&)> onEnd;

  void start(bool openSettings, std::function<void(const std::string&)> end) override {
    calls.push_back(openSettings ? "start open" : "start");
    if (!onEnd) onEnd = std::move(end);
  }
  void cancel() override {
    calls.push_back("cancel");
    if (auto end = std::exchange(onEnd, nullptr)) end("declined");
  }
};

}  // namespace vellora::testing
