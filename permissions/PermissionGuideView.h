// The guide's card: its texts and layout as a description built from the
// model, handed to the guide panel whenever the model changes (one redraw
// per main-loop turn). Main thread only; nothing here fails.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "permissions/PermissionGuideModel.h"
#include "permissions/Permissions.h"
#include "platform/MainLoop.h"
#include "platform/Ui.h"

namespace vellora {

namespace GuideText {

std::string permissionName(Permission permission);
std::string purposeLine(Permission permission);
// The file name of the location without its extension.
std::string applicationName(const std::string& location);
// What the asking card tells the person to do in the desktop's settings.
std::string hintLine(Permission permission, const std::string& switchName, const std::string& applicationName,
                     bool isStale, bool isOverSettings);
// "1 of 2"; none when the guide asks for one permission only.
std::optional<std::string> stepCounter(int step, int total);

}  // namespace GuideText

class PermissionGuideView : public std::enable_shared_from_this<PermissionGuideView> {
 public:
  using Locate = std::function<std::string(Permission)>;

  // Observes the model from now on; `appURL` names the application a
  // permission is granted to.
  static std::shared_ptr<PermissionGuideView> create(PermissionGuideModel& model, MainLoop& loop, Locate appURL);
  PermissionGuideView(const PermissionGuideView&) = delete;
  PermissionGuideView& operator=(const PermissionGuideView&) = delete;
  ~PermissionGuideView();

  // The card for the model as it is now.
  CardNode card();

  // Becomes the content of a panel, drawn at once.
  void attach(GuidePanel& panel);
  void detach();
  // Draws pending changes first, so the answer fits the model as it is.
  Size fittingSize();

 private:
  PermissionGuideView(PermissionGuideModel& model, MainLoop& loop, Locate appURL);
  void changed();
  void draw();

  PermissionGuideModel& model_;
  MainLoop& loop_;
  Locate appURL_;
  GuidePanel* panel_ = nullptr;
  bool dirty_ = false;
};

}  // namespace vellora
