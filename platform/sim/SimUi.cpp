#include "platform/sim/SimUi.h"

#include <algorithm>

namespace vellora::sim {

SimPanel::SimPanel(SimUi& ui, View& view, const PanelStyle& style, std::uint32_t number)
    : ui_(ui), view_(view), number_(number), level_(style.level), ignoresMouse_(style.ignoresMouse) {
  attach(view_, this);
  ui_.panels_.push_back(this);
}

SimPanel::~SimPanel() {
  attach(view_, nullptr);
  std::erase(ui_.panels_, this);
}

void SimPanel::setFrame(const Rect& frame) {
  frame_ = frame;
  ++frameChanges_;
  ++displays_;
}

void SimPanel::animateAlpha(double alpha, double seconds) {
  animations_.push_back({alpha, seconds});
  // The model jumps to the end value: what a test reads is where the
  // animation is going.
  alpha_ = alpha;
}

void SimPanel::orderFront() {
  onScreen_ = true;
  ui_.orderings_.push_back("front " + std::to_string(number_));
}

void SimPanel::orderOut() {
  onScreen_ = false;
  ui_.orderings_.push_back("out " + std::to_string(number_));
}

void SimPanel::orderAbove(std::uint32_t window) { stackedAbove_.push_back(window); }

std::unique_ptr<Panel> SimUi::makePanel(View& content, const PanelStyle& style) {
  return std::make_unique<SimPanel>(*this, content, style, nextNumber_++);
}

Size SimUi::measureText(const std::string& text, const Font& font) {
  if (textMeasure) return textMeasure(text, font);
  auto codePoints = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
  return {double(codePoints) * perCharacter, 18};
}

ImageRef SimUi::loadIcon(const std::string& pathOrName, int pixels) {
  if (std::find(icons.begin(), icons.end(), pathOrName) == icons.end()) return nullptr;
  return std::make_shared<Image>(pixels, pixels);
}

void SimUi::setAppearance(Appearance appearance) {
  appearance_ = appearance;
  for (auto* panel : panels_) panel->view().appearanceChanged(appearance);
}

}  // namespace vellora::sim
