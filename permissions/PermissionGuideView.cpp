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

const std::string turnOnRefused =
    "The desktop did not turn accessibility on: its accessibility service did not answer. Log out and in again, "
    "then try once more.";

CardNode prominentButton(std::string label, std::function<void()> action) {
  CardNode n;
  n.kind = CardNode::Kind::prominentButton;
  n.runs = {{std::move(label), CardWeight::medium}};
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

std::string hintLine(Permission permission, const std::string& switchName, const std::string& applicationName,
                     bool isStale, bool isOverSettings) {
  if (permission == Permission::screenRecording) {
    std::string hint = "Switch it on for " + applicationName + " there. This card moves on by itself.";
    if (isStale) hint += " If it is on already, switch it off and on again.";
    return hint;
  }
  std::string hint = "Switch on " + switchName + " there. This card moves on by itself.";
  if (isStale && isOverSettings)
    hint += " Not finding it? Make the settings window shorter, or turn accessibility on here instead.";
  else if (isStale)
    hint += " Not finding it? Turn accessibility on here instead.";
  return hint;
}

std::optional<std::string> stepCounter(int step, int total) {
  if (total < 2) return std::nullopt;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lld of %lld", static_cast<long long>(step), static_cast<long long>(total));
  return std::string(buffer);
}

}  // namespace GuideText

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

CardNode PermissionGuideView::card() {
  const Permission permission = model_.permission();
  const std::string lowerName = permission == Permission::accessibility ? "accessibility" : "screen recording";
  CardNode content;
  switch (model_.phase()) {
    case PermissionGuideModel::Phase::drag: {
      // The desktop's settings are on screen just above the card.
      const std::string settings = model_.settingsName().value_or("Settings");
      CardNode arrow = symbol("arrowshape.up.fill", 28, CardColor::blue, CardWeight::bold);
      arrow.boxWidth = 30;
      CardNode instruction =
          stack(CardNode::Kind::row, 10,
                {arrow, text({{"Turn on " + lowerName + " in "}, {settings, CardWeight::semibold}, {" above"}}, 14,
                             CardColor::primary, true)});
      instruction.padding.left = 10;

      CardNode hint =
          text({{GuideText::hintLine(permission, model_.switchName(), GuideText::applicationName(appURL_(permission)),
                                     model_.isStale(), model_.isOverSettings())}},
               12, CardColor::primary, true);

      CardNode footer =
          stack(CardNode::Kind::row, 10,
                {text({{GuideText::purposeLine(permission)}}, 12, CardColor::secondary, true), spacer(0)});
      if (auto counter = GuideText::stepCounter(model_.step(), model_.total()))
        footer.children.push_back(text({{*counter}}, 12, CardColor::secondary));
      if (model_.isStale() && permission == Permission::accessibility)
        footer.children.push_back(pushButton("Turn On", 12, calling(model_, &PermissionGuideModel::onTurnOn)));
      footer.children.push_back(pushButton("Not now", 12, calling(model_, &PermissionGuideModel::onNotNow)));

      std::vector<CardNode> rows{instruction, hint};
      if (model_.turnOnFailed()) rows.push_back(text({{turnOnRefused}}, 12, CardColor::secondary, true));
      rows.push_back(footer);
      content = stack(CardNode::Kind::column, 7, std::move(rows));
      break;
    }
    case PermissionGuideModel::Phase::settingsClosed: {
      std::vector<CardNode> items;
      if (const auto& settings = model_.settingsName()) {
        items = {text({{"Open " + *settings + " to continue. Your bot is waiting."}}, 13, CardColor::primary, true),
                 spacer(8), pushButton("Not now", 13, calling(model_, &PermissionGuideModel::onNotNow)),
                 prominentButton("Open Settings", calling(model_, &PermissionGuideModel::onOpenSettings))};
      } else if (permission == Permission::accessibility) {
        // No settings to send the person to: the card holds the switch.
        std::string line = model_.turnOnFailed() ? turnOnRefused
                                                 : "Accessibility is off on this computer. Turn it on so your bot "
                                                   "can click and type in the apps you allow.";
        items = {text({{line}}, 13, CardColor::primary, true), spacer(8),
                 pushButton("Not now", 13, calling(model_, &PermissionGuideModel::onNotNow)),
                 prominentButton("Turn On", calling(model_, &PermissionGuideModel::onTurnOn))};
      } else {
        items = {text({{"Allow screen recording for " + GuideText::applicationName(appURL_(permission)) +
                        " in your desktop's settings. Your bot is waiting."}},
                      13, CardColor::primary, true),
                 spacer(8), pushButton("Not now", 13, calling(model_, &PermissionGuideModel::onNotNow))};
      }
      content = stack(CardNode::Kind::row, 8, std::move(items));
      break;
    }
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
