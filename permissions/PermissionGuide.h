// Walks the person through granting the missing permissions one after the
// other: opens the desktop's settings for the permission and keeps the guide
// panel under their window, or, where the desktop has no such settings,
// offers its own switch on a card in the middle of the screen; polls the
// status every second and reports one outcome. Only permissions the desktop
// asks the person for are asked for. One instance for the process, made by
// the executable and handed to the session. Main thread only; timers and
// delayed steps hold it weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "permissions/GuideControl.h"
#include "permissions/PermissionGuideModel.h"
#include "permissions/PermissionGuideView.h"
#include "permissions/Permissions.h"
#include "platform/DesktopSettings.h"
#include "platform/MainLoop.h"
#include "platform/Platform.h"
#include "platform/Ui.h"

namespace vellora {

class PermissionGuide final : public GuideControl, public std::enable_shared_from_this<PermissionGuide> {
 public:
  enum class Outcome { granted, declined, timedOut };
  // The text the host receives for an outcome.
  static const char* rawValue(Outcome outcome);

  // `ownLocation` is where the helper is installed (Permissions::ownLocation).
  static std::shared_ptr<PermissionGuide> create(Platform& platform, GuidePanels& panels, DesktopSettings& settings,
                                                 std::string ownLocation);
  ~PermissionGuide() override;
  PermissionGuide(const PermissionGuide&) = delete;
  PermissionGuide& operator=(const PermissionGuide&) = delete;

  // Ignored while a guide runs (the new handler is dropped). When nothing is
  // missing the handler is called with "granted" before this returns.
  void start(bool openSettings, std::function<void(const std::string& outcome)> onEnd) override;
  // Ends a running guide as declined; nothing happens when none runs.
  void cancel() override;
  // Stops everything and calls the end handler once; nothing when idle.
  void end(Outcome outcome);

  bool isRunning() const { return static_cast<bool>(onEnd_); }
  const PermissionGuideModel& model() const { return model_; }
  const std::vector<Permission>& missing() const { return missing_; }

 private:
  PermissionGuide(Platform& platform, GuidePanels& panels, DesktopSettings& settings, std::string ownLocation);

  void show(Permission permission);
  void ask();
  void openSettings();
  void turnOn();
  // Which settings hold the current permission's switch, for the card and
  // for finding their window.
  void findSettings();
  void follow();
  void check();
  void apply(const PermissionSet& granted);
  void placeUnderSettings(const Rect& settingsFrame, const Size& fitting);
  TimerId repeating(double seconds, void (PermissionGuide::*action)());

  Platform& platform_;
  GuidePanels& panels_;
  DesktopSettings& settings_;
  const std::string ownLocation_;

  PermissionGuideModel model_;
  std::shared_ptr<PermissionGuideView> view_;
  std::unique_ptr<GuidePanel> panel_;
  std::vector<Permission> missing_;
  std::optional<TimerId> followTimer_;
  std::optional<TimerId> checkTimer_;
  std::optional<TimerId> stepTimer_;
  bool isPlaced_ = false;
  double lastProgress_;
  double askedAt_;
  std::optional<double> settingsOpenedAt_;
  std::vector<std::string> settingsIdentifiers_;
  std::function<void(const std::string&)> onEnd_;
  // Counts started guides, so a delayed step acts only on its own guide.
  std::uint64_t generation_ = 0;
};

}  // namespace vellora
