// The guide's card: its texts and layout as a description built from the
// model, handed to the guide panel whenever the model changes (one redraw
// per main-loop turn), and the drag source of the application row. Main
// thread only; nothing here fails.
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
std::string hintLine(Permission permission, bool isStale, bool isOverSettings);
// "1 of 2"; none when the guide asks for one permission only.
std::optional<std::string> stepCounter(int step, int total);

}  // namespace GuideText

// An application's icon at a size, with corners rounded in proportion.
struct AppIcon {
  std::string url;
  double size = 0;
  double cornerRadius() const { return size * 0.23; }
  CardNode node() const;
};

// Drags one application's location. Only one drag at a time: a gesture made
// while one is in progress begins nothing. Each card drawn hands it the
// model's current actions.
class DragSource {
 public:
  DragSource(std::string appURL, std::string identity);

  std::shared_ptr<CardDrag> card(std::function<void()> onDragStarted, std::function<void()> onDragEnded);
  bool isDragging() const;
  const std::string& appURL() const { return appURL_; }

 private:
  struct State {
    bool isDragging = false;
    std::function<void()> onDragStarted;
    std::function<void()> onDragEnded;
  };
  std::string appURL_;
  std::string identity_;
  std::shared_ptr<State> state_;
};

class PermissionGuideView : public std::enable_shared_from_this<PermissionGuideView> {
 public:
  using Locate = std::function<std::string(Permission)>;

  // Observes the model from now on; `appURL` names the application row's
  // location for a permission.
  static std::shared_ptr<PermissionGuideView> create(PermissionGuideModel& model, MainLoop& loop, Locate appURL);
  PermissionGuideView(const PermissionGuideView&) = delete;
  PermissionGuideView& operator=(const PermissionGuideView&) = delete;
  ~PermissionGuideView();

  // The card for the model as it is now.
  CardNode card();

  // Becomes the content of a panel, drawn at once, with fresh drag sources.
  void attach(GuidePanel& panel);
  void detach();
  // Draws pending changes first, so the answer fits the model as it is.
  Size fittingSize();

 private:
  PermissionGuideView(PermissionGuideModel& model, MainLoop& loop, Locate appURL);
  void changed();
  void draw();
  DragSource& dragSource();

  PermissionGuideModel& model_;
  MainLoop& loop_;
  Locate appURL_;
  GuidePanel* panel_ = nullptr;
  bool dirty_ = false;
  std::optional<Permission> dragPermission_;
  std::unique_ptr<DragSource> drag_;
};

}  // namespace vellora
