#include "permissions/PermissionGuideView.h"

#include <cstdio>
#include <filesystem>
#include <utility>

namespace vellora {

namespace {

struct PermissionTexts {
  Permission permission;
  const char* name;
  const char* purpose;
};

constexpr PermissionTexts permissionTexts[] = {
    {Permission::accessibility, "Accessibility", "So your bot can click and type in the apps you allow."},
    {Permission::screenRecording, "Screen Recording", "So your bot can see the apps you allow."},
};

const PermissionTexts& textsOf(Permission permission) {
  for (const auto& t : permissionTexts)
    if (t.permission == permission) return t;
  return permissionTexts[0];
}

constexpr double cardWidth = 484;

CardNode text(std::vector<CardRun> runs, double size, CardColor color = CardColor::primary, bool wraps = false,
              CardWeight weight = CardWeight::regular) {
  CardNode n;
  n.kind = CardNode::Kind::text;
  n.runs = std::move(runs);
  n.fontSize = size;
  n.color = color;
  n.wraps = wraps;
  n.weight = weight;
  return n;
}

CardNode symbol(std::string name, double size, CardColor color, CardWeight weight = CardWeight::regular) {
  CardNode n;
  n.kind = CardNode::Kind::symbol;
  n.symbol = std::move(name);
  n.fontSize = size;
  n.color = color;
  n.weight = weight;
  return n;
}

CardNode spacer(double minLength) {
  CardNode n;
  n.kind = CardNode::Kind::spacer;
  n.minLength = minLength;
  return n;
}

CardNode stack(CardNode::Kind kind, double spacing, std::vector<CardNode> children) {
  CardNode n;
  n.kind = kind;
  n.spacing = spacing;
  n.children = std::move(children);
  return n;
}

CardNode pushButton(std::string label, double size, std::function<void()> action) {
  CardNode n;
  n.kind = CardNode::Kind::pushButton;
  n.runs = {{std::move(label)}};
  n.fontSize = size;
  n.action = std::move(action);
  return n;
}

CardNode openSettingsButton(std::function<void()> action) {
  CardNode n;
  n.kind = CardNode::Kind::prominentButton;
  n.runs = {{"Open Settings", CardWeight::medium}};
  n.fontSize = 13;
  n.weight = CardWeight::medium;
  n.color = CardColor::white;
  n.background = CardColor::blue;
  n.cornerRadius = 6;
  n.padding = {4, 10, 4, 10};
  n.action = std::move(action);
  return n;
}

// Actions are looked up when pressed, so a card drawn before the guide set
// them still calls the current ones.
std::function<void()> calling(PermissionGuideModel& model, std::function<void()> PermissionGuideModel::*action) {
  return [&model, action] {
    if (model.*action) (model.*action)();
  };
}

}  // namespace

namespace GuideText {

std::string permissionName(Permission permission) { return textsOf(permission).name; }
std::string purposeLine(Permission permission) { return textsOf(permission).purpose; }

std::string applicationName(const std::string& location) {
  std::filesystem::path p = std::filesystem::path(location);
  if (!p.has_filename()) p = p.parent_path();
  return p.stem().string();
}

std::string hintLine(Permission permission, bool isStale, bool isOverSettings) {
  std::string hint = "Already there? Turn on its switch.";
  if (isStale && isOverSettings)
    hint += " If it is on, make the Settings window shorter, remove it with the minus button and drag it in again.";
  else if (isStale)
    hint += " If it is on, remove it with the minus button and drag it in again.";
  if (permission == Permission::screenRecording) hint += " If macOS asks to quit the app, choose Later.";
  return hint;
}

std::optional<std::string> stepCounter(int step, int total) {
  if (total < 2) return std::nullopt;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lld of %lld", static_cast<long long>(step), static_cast<long long>(total));
  return std::string(buffer);
}

}  // namespace GuideText

CardNode AppIcon::node() const {
  CardNode n;
  n.kind = CardNode::Kind::appIcon;
  n.path = url;
  n.size = size;
  n.cornerRadius = cornerRadius();
  return n;
}

DragSource::DragSource(std::string appURL, std::string identity)
    : appURL_(std::move(appURL)), identity_(std::move(identity)), state_(std::make_shared<State>()) {}

std::shared_ptr<CardDrag> DragSource::card(std::function<void()> onDragStarted, std::function<void()> onDragEnded) {
  state_->onDragStarted = std::move(onDragStarted);
  state_->onDragEnded = std::move(onDragEnded);
  auto drag = std::make_shared<CardDrag>();
  drag->path = appURL_;
  drag->identity = identity_;
  std::weak_ptr<State> weak = state_;
  drag->claim = [weak] {
    auto state = weak.lock();
    if (!state || state->isDragging) return false;
    state->isDragging = true;
    return true;
  };
  drag->started = [weak] {
    if (auto state = weak.lock(); state && state->onDragStarted) state->onDragStarted();
  };
  drag->ended = [weak] {
    auto state = weak.lock();
    if (!state) return;
    state->isDragging = false;
    if (state->onDragEnded) state->onDragEnded();
  };
  return drag;
}

bool DragSource::isDragging() const { return state_->isDragging; }

std::shared_ptr<PermissionGuideView> PermissionGuideView::create(PermissionGuideModel& model, MainLoop& loop,
                                                                 Locate appURL) {
  std::shared_ptr<PermissionGuideView> view(new PermissionGuideView(model, loop, std::move(appURL)));
  std::weak_ptr<PermissionGuideView> weak = view;
  model.observe([weak] {
    if (auto v = weak.lock()) v->changed();
  });
  return view;
}

PermissionGuideView::PermissionGuideView(PermissionGuideModel& model, MainLoop& loop, Locate appURL)
    : model_(model), loop_(loop), appURL_(std::move(appURL)) {}

PermissionGuideView::~PermissionGuideView() { model_.observe(nullptr); }

DragSource& PermissionGuideView::dragSource() {
  Permission permission = model_.permission();
  if (!drag_ || dragPermission_ != permission) {
    drag_ = std::make_unique<DragSource>(appURL_(permission),
                                         permission == Permission::accessibility ? "accessibility" : "screenRecording");
    dragPermission_ = permission;
  }
  return *drag_;
}

CardNode PermissionGuideView::card() {
  const Permission permission = model_.permission();
  CardNode content;
  switch (model_.phase()) {
    case PermissionGuideModel::Phase::drag: {
      DragSource& source = dragSource();
      const std::string name = GuideText::applicationName(source.appURL());

      CardNode arrow = symbol("arrowshape.up.fill", 28, CardColor::blue, CardWeight::bold);
      arrow.boxWidth = 30;
      CardNode instruction =
          stack(CardNode::Kind::row, 10,
                {arrow, text({{"Drag "}, {name, CardWeight::semibold}, {" to the list above"}}, 14)});
      instruction.padding.left = 10;

      CardNode row = stack(CardNode::Kind::row, 10,
                           {AppIcon{source.appURL(), 30}.node(),
                            text({{name, CardWeight::medium}}, 13, CardColor::primary, false, CardWeight::medium),
                            spacer(0), symbol("line.3.horizontal", 13, CardColor::tertiary)});
      row.height = 42;
      row.padding = {0, 10, 0, 10};
      row.background = CardColor::controlBackground;
      row.cornerRadius = 10;
      row.outlined = true;
      row.contentOpacity = model_.isDragging() ? 0 : 1;
      row.accessibilityLabel = name + ". Drag it into the list in System Settings.";
      row.drag = source.card(calling(model_, &PermissionGuideModel::onDragStarted),
                             calling(model_, &PermissionGuideModel::onDragEnded));

      CardNode hint = text({{GuideText::hintLine(permission, model_.isStale(), model_.isOverSettings())}}, 12,
                           CardColor::primary, true);

      CardNode footer =
          stack(CardNode::Kind::row, 10,
                {text({{GuideText::purposeLine(permission)}}, 12, CardColor::secondary, true), spacer(0)});
      if (auto counter = GuideText::stepCounter(model_.step(), model_.total()))
        footer.children.push_back(text({{*counter}}, 12, CardColor::secondary));
      footer.children.push_back(pushButton("Not now", 12, calling(model_, &PermissionGuideModel::onNotNow)));

      content = stack(CardNode::Kind::column, 7, {instruction, row, hint, footer});
      break;
    }
    case PermissionGuideModel::Phase::settingsClosed:
      content = stack(CardNode::Kind::row, 8,
                      {text({{"Open System Settings to continue. Your bot is waiting."}}, 13, CardColor::primary, true),
                       spacer(8), pushButton("Not now", 13, calling(model_, &PermissionGuideModel::onNotNow)),
                       openSettingsButton(calling(model_, &PermissionGuideModel::onOpenSettings))});
      break;
    case PermissionGuideModel::Phase::granted: {
      const auto& next = model_.next();
      std::string second = next ? "Next: " + GuideText::permissionName(*next) : "Your bot can continue";
      CardNode lines = stack(CardNode::Kind::column, 1,
                             {text({{GuideText::permissionName(permission) + " is on", CardWeight::semibold}}, 14,
                                   CardColor::primary, false, CardWeight::semibold),
                              text({{second}}, 12, CardColor::secondary)});
      content = stack(CardNode::Kind::row, 10, {symbol("checkmark.circle.fill", 28, CardColor::green), lines});
      break;
    }
  }

  content.padding = {12, 12, 12, 12};
  content.width = cardWidth;
  content.background = CardColor::windowBackground;
  content.cornerRadius = 16;
  content.outlined = true;
  return content;
}

void PermissionGuideView::attach(GuidePanel& panel) {
  panel_ = &panel;
  drag_.reset();
  draw();
}

void PermissionGuideView::detach() {
  panel_ = nullptr;
  dirty_ = false;
}

Size PermissionGuideView::fittingSize() {
  if (!panel_) return {cardWidth, 0};
  if (dirty_) draw();
  return panel_->fittingSize();
}

void PermissionGuideView::changed() {
  if (!panel_ || dirty_) return;
  dirty_ = true;
  std::weak_ptr<PermissionGuideView> weak = weak_from_this();
  loop_.postAsync([weak] {
    if (auto v = weak.lock(); v && v->dirty_) v->draw();
  });
}

void PermissionGuideView::draw() {
  dirty_ = false;
  if (panel_) panel_->setContent(card());
}

}  // namespace vellora
