// Models guide panels by recording what the helper did with them: the card
// it last set, every frame, ordering front and out. The fitting size is
// whatever the test sets. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/Ui.h"

namespace vellora::sim {

class SimGuidePanel final : public GuidePanel {
 public:
  explicit SimGuidePanel(const Rect& contentRect) : frame_(contentRect) {}

  void setContent(CardNode card) override {
    card_ = std::move(card);
    ++contentCount;
  }
  Size fittingSize() override { return fitting; }
  Rect frame() override { return frame_; }
  void setFrame(const Rect& frame) override {
    frame_ = frame;
    frames.push_back(frame);
  }
  bool isVisible() override { return visible_; }
  void orderFrontRegardless() override {
    visible_ = true;
    ++orderFrontCount;
  }
  void orderOut() override { visible_ = false; }

  const CardNode& card() const { return card_; }

  Size fitting{484, 64};
  std::vector<Rect> frames;
  int orderFrontCount = 0;
  int contentCount = 0;

 private:
  CardNode card_;
  Rect frame_;
  bool visible_ = false;
};

// Makes SimGuidePanels and keeps them alive, so a test can still read a
// panel after the helper let it go; live() is the one it holds now.
class SimGuidePanels final : public GuidePanels {
 public:
  std::unique_ptr<GuidePanel> makeGuidePanel(const Rect& contentRect) override {
    auto panel = std::make_shared<SimGuidePanel>(contentRect);
    made.push_back(panel);
    if (nextFitting) panel->fitting = *nextFitting;
    return std::make_unique<Handle>(panel, *this);
  }

  // The panel the helper holds now, or nullptr.
  SimGuidePanel* live() const { return live_; }
  std::optional<Size> nextFitting;
  std::vector<std::shared_ptr<SimGuidePanel>> made;

 private:
  // What the helper owns: forwards to the recorded panel.
  class Handle final : public GuidePanel {
   public:
    Handle(std::shared_ptr<SimGuidePanel> panel, SimGuidePanels& owner) : panel_(std::move(panel)), owner_(owner) {
      owner_.live_ = panel_.get();
    }
    ~Handle() override {
      if (owner_.live_ == panel_.get()) owner_.live_ = nullptr;
    }
    void setContent(CardNode card) override { panel_->setContent(std::move(card)); }
    Size fittingSize() override { return panel_->fittingSize(); }
    Rect frame() override { return panel_->frame(); }
    void setFrame(const Rect& frame) override { panel_->setFrame(frame); }
    bool isVisible() override { return panel_->isVisible(); }
    void orderFrontRegardless() override { panel_->orderFrontRegardless(); }
    void orderOut() override { panel_->orderOut(); }

   private:
    std::shared_ptr<SimGuidePanel> panel_;
    SimGuidePanels& owner_;
  };

  SimGuidePanel* live_ = nullptr;
};

}  // namespace vellora::sim
