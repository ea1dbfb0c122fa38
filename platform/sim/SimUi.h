// Models panels by recording what was asked of them (frame, alpha and its
// animations, ordering, stacking, mouse setting, redraws) and draws nothing;
// text is measured by a rule the test may replace. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Ui.h"

namespace vellora::sim {

class SimUi;

class SimPanel final : public Panel, public ViewHost {
 public:
  SimPanel(SimUi& ui, View& view, const PanelStyle& style, std::uint32_t number);
  ~SimPanel() override;

  std::uint32_t number() override { return number_; }
  Rect frame() override { return frame_; }
  void setFrame(const Rect& frame) override;
  double alpha() override { return alpha_; }
  void animateAlpha(double alpha, double seconds) override;
  void orderFront() override;
  void orderOut() override;
  bool isOnScreen() override { return onScreen_; }
  void orderAbove(std::uint32_t window) override;
  void setLevel(int level) override { level_ = level; }
  void setIgnoresMouse(bool ignores) override { ignoresMouse_ = ignores; }
  void setNeedsDisplay() override { ++displays_; }
  void viewNeedsDisplay() override { ++displays_; }

  // What the tests read.
  bool ignoresMouse() const { return ignoresMouse_; }
  int level() const { return level_; }
  int frameChanges() const { return frameChanges_; }
  int displays() const { return displays_; }
  // Every orderAbove, in order: the window the panel went above.
  const std::vector<std::uint32_t>& stackedAbove() const { return stackedAbove_; }
  struct AlphaAnimation {
    double to;
    double seconds;
  };
  const std::vector<AlphaAnimation>& alphaAnimations() const { return animations_; }
  View& view() { return view_; }
  Layer picture() { return view_.picture({frame_.width, frame_.height}); }
  // Plays the person's use of a control.
  void control(const std::string& id, ControlEvent event) { view_.controlEvent(id, event); }

 private:
  SimUi& ui_;
  View& view_;
  std::uint32_t number_;
  Rect frame_{0, 0, 100, 100};
  double alpha_ = 0;
  bool onScreen_ = false;
  int level_ = 0;
  bool ignoresMouse_ = false;
  int frameChanges_ = 0;
  int displays_ = 0;
  std::vector<std::uint32_t> stackedAbove_;
  std::vector<AlphaAnimation> animations_;
};

class SimUi final : public Ui {
 public:
  std::unique_ptr<Panel> makePanel(View& content, const PanelStyle& style) override;
  Size measureText(const std::string& text, const Font& font) override;
  ImageRef loadIcon(const std::string& pathOrName, int pixels) override;
  Appearance appearance() override { return appearance_; }

  // Switches the desktop's appearance and tells every shown view.
  void setAppearance(Appearance appearance);

  // Text is measured as `perCharacter` points per code point and 18 points
  // high unless a test sets its own rule.
  std::function<Size(const std::string&, const Font&)> textMeasure;
  double perCharacter = 8;
  // Icons that "exist"; any other name loads nothing.
  std::vector<std::string> icons;

  // Panels alive now, in the order they were made.
  const std::vector<SimPanel*>& panels() const { return panels_; }
  // Calls of orderFront and orderOut over every panel, in order, as
  // "front <number>" and "out <number>".
  const std::vector<std::string>& orderings() const { return orderings_; }

 private:
  friend class SimPanel;
  std::vector<SimPanel*> panels_;
  std::vector<std::string> orderings_;
  std::uint32_t nextNumber_ = 0x5000001;
  Appearance appearance_ = Appearance::light;
};

}  // namespace vellora::sim
