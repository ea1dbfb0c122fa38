// Panels the helper shows (overlay glow, pill, guide card) and the pictures
// drawn in them. A view describes its picture as a tree of compositing layers
// (plain values); the backend composites that tree, turns the controls in it
// into real accessible widgets and reports the person's use of them back to
// the view. Main thread only. The backend owns every panel it makes; a view
// must outlive the panel that shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

namespace vellora {

// Straight (not premultiplied) sRGB colour, components 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 0;
  bool operator==(const Color&) const = default;
  Color withAlpha(double a) const { return {red, green, blue, a}; }
  static Color white(double level, double a = 1) { return {level, level, level, a}; }
};

// A bitmap: 8 bits a channel, RGBA with premultiplied alpha, rows from the
// top down, no padding between rows.
struct Image {
  int width = 0;
  int height = 0;
  // Pixels per point when the image is shown at its natural size.
  double scale = 1;
  std::vector<std::uint8_t> pixels;

  Image() = default;
  Image(int w, int h, double s = 1) : width(w), height(h), scale(s), pixels(std::size_t(w) * std::size_t(h) * 4, 0) {}
  std::uint8_t* at(int column, int row) { return &pixels[(std::size_t(row) * std::size_t(width) + column) * 4]; }
  const std::uint8_t* at(int column, int row) const {
    return &pixels[(std::size_t(row) * std::size_t(width) + column) * 4];
  }
  std::uint8_t alphaAt(int column, int row) const { return at(column, row)[3]; }
};
using ImageRef = std::shared_ptr<const Image>;

struct GradientStop {
  Color color;
  double location = 0;
  bool operator==(const GradientStop&) const = default;
};

// Between two points in unit coordinates of the layer (0,0 lower left);
// beyond the end stops the end colours continue.
struct LinearGradient {
  Point start{0, 0.5};
  Point end{1, 0.5};
  std::vector<GradientStop> stops;
  bool operator==(const LinearGradient&) const = default;
};

// The desktop's interface font at a size in points and a CSS weight (400
// regular, 500 medium, 700 bold).
struct Font {
  double size = 13;
  int weight = 400;
  bool operator==(const Font&) const = default;
};

// One line of text laid out from the layer's left edge, centred vertically;
// cut with a trailing ellipsis when it is wider than the layer.
struct Text {
  std::string string;
  Font font;
  Color color{0, 0, 0, 1};
  bool operator==(const Text&) const = default;
};

// A part of a picture that the person and assistive technologies use as a
// control: the backend makes it a real widget with this role, name and tool
// tip, covering the layer's frame.
struct Control {
  std::string id;
  std::string name;
  std::string toolTip;
  bool operator==(const Control&) const = default;
};

// One compositing layer. Coordinates are points with the origin at the lower
// left and y growing upward. A layer is placed in its parent by its centre
// (`position`) and turned and scaled about that centre; its own content and
// children use its bounds, origin at the bounds' lower left. It paints, in
// order: its background (rounded by cornerRadius), its contents image
// stretched to the bounds (nine-part when contentsCenter is not the whole
// image), its gradient, its text, then its children in order, each with
// source-over compositing; the result is multiplied by the mask's alpha (the
// mask is placed in the layer's own coordinates) and by opacity.
struct Layer {
  Size bounds;
  Point position;
  double rotation = 0;  // radians, counter-clockwise
  Size scale{1, 1};
  double opacity = 1;
  bool hidden = false;

  std::optional<Color> background;
  double cornerRadius = 0;
  bool masksToBounds = false;  // clips contents and children to the rounded bounds

  ImageRef contents;
  Rect contentsCenter{0, 0, 1, 1};  // unit image coordinates, top-left origin
  // How a contents image is sampled where it is shown larger than it is:
  // smoothly, or by its nearest pixel (cheaper, and the same to the eye for
  // an image whose pixels change little from one to the next).
  enum class Filter { linear, nearest };
  Filter magnificationFilter = Filter::linear;
  std::optional<LinearGradient> gradient;
  std::optional<Text> text;
  std::optional<Control> control;

  // Below 1 the backend may render the layer (content, children and mask)
  // at that fraction of the display resolution and scale the result up;
  // meant for soft pictures that look the same either way.
  double rasterScale = 1;

  // Nonzero promises that this layer (content, children and mask) looks
  // exactly like the last layer painted with the same stamp at the same
  // place in a view of the same size, so a backend may keep what it drew and
  // reuse it instead of drawing the layer again. A view gives a layer a new
  // stamp whenever anything it shows changes; 0 promises nothing.
  std::uint64_t stamp = 0;

  std::shared_ptr<const Layer> mask;
  std::vector<Layer> sublayers;

  static Layer framed(const Rect& frame) {
    Layer layer;
    layer.bounds = {frame.width, frame.height};
    layer.position = frame.centre();
    return layer;
  }
  // The frame in the parent's coordinates, for a layer that is not turned.
  Rect frame() const {
    double w = bounds.width * scale.width, h = bounds.height * scale.height;
    return {position.x - w / 2, position.y - h / 2, w, h};
  }
};

enum class Appearance { light, dark };

enum class ControlEvent { mouseDown, mouseEntered, mouseExited, accessibilityPress };

class ViewHost;

// What a panel shows. The panel asks for the picture whenever it redraws and
// keeps redrawing at its frame rate for as long as isAnimating() answers true
// after a draw; a still view costs nothing per frame.
class View {
 public:
  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  virtual ~View();

  // The picture for this moment, for a view of this size.
  virtual Layer picture(Size size) = 0;
  virtual bool isAnimating() { return false; }
  virtual void controlEvent(const std::string& /*id*/, ControlEvent /*event*/) {}
  virtual void appearanceChanged(Appearance /*appearance*/) {}

  // Asks the panel that shows the view to draw it again (and to start its
  // frames when the view has begun to animate). Nothing happens while no
  // panel shows the view.
  void setNeedsDisplay();

 private:
  friend class ViewHost;
  ViewHost* host_ = nullptr;
};

// Implemented by the backend's panels: the link a view uses to ask for
// redrawing.
class ViewHost {
 public:
  virtual ~ViewHost() = default;
  virtual void viewNeedsDisplay() = 0;

 protected:
  static void attach(View& view, ViewHost* host) { view.host_ = host; }
};

inline View::~View() = default;
inline void View::setNeedsDisplay() {
  if (host_) host_->viewNeedsDisplay();
}

struct PanelStyle {
  bool ignoresMouse = false;
  int level = 0;  // 0 is the level of normal windows; higher stays above them
};

// A borderless, unmanaged window that never takes the keyboard focus and
// never activates the helper; a click on it counts even though the helper is
// not active. Made with alpha 0 and off the screen.
class Panel {
 public:
  virtual ~Panel() = default;

  // The number the window list gives this panel; 0 while it has none.
  virtual std::uint32_t number() = 0;
  // Screen coordinates: origin at the lower left of the main screen, y up.
  virtual Rect frame() = 0;
  // Moves and resizes, and draws again.
  virtual void setFrame(const Rect& frame) = 0;
  virtual double alpha() = 0;
  // Runs the alpha from its current value to `alpha` over `seconds`; a new
  // call replaces a running one. The panel reports no completion: its owner
  // keeps its own time.
  virtual void animateAlpha(double alpha, double seconds) = 0;
  // Puts the panel on the screen in front of its level, without activating
  // the helper; orderOut takes it off.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  virtual bool isOnScreen() = 0;
  // Stacks the panel directly above the window with that number.
  virtual void orderAbove(std::uint32_t window) = 0;
  virtual void setLevel(int level) = 0;
  // While true, the mouse goes through the panel to what lies below.
  virtual void setIgnoresMouse(bool ignores) = 0;
  virtual void setNeedsDisplay() = 0;
};

class Ui {
 public:
  virtual ~Ui() = default;

  virtual std::unique_ptr<Panel> makePanel(View& content, const PanelStyle& style) = 0;
  // The size one line of text needs, without any cut.
  virtual Size measureText(const std::string& text, const Font& font) = 0;
  // An application icon from a file path or an icon name of the desktop's
  // icon theme, at about `pixels` on its longer side; null when none loads.
  virtual ImageRef loadIcon(const std::string& pathOrName, int pixels) = 0;
  // Light or dark, as the desktop's theme says now; views hear of changes
  // through View::appearanceChanged.
  virtual Appearance appearance() = 0;
};

}  // namespace vellora

// ---------------------------------------------------------------------------
// The permission guide's panel: a floating card described as a tree of
// stacks, texts, symbols, buttons and spacers that the
// backend lays out with its own toolkit (which also answers the card's
// fitting size). Main thread only; a panel is owned by whoever made it.
#include <functional>

namespace vellora {

enum class CardColor { primary, secondary, tertiary, white, blue, green, windowBackground, controlBackground };
enum class CardWeight { regular, medium, semibold, bold };

// One piece of a text; the pieces of a text are joined without separators.
struct CardRun {
  std::string text;
  CardWeight weight = CardWeight::regular;
};

struct CardInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
};

struct CardNode {
  enum class Kind { column, row, text, symbol, pushButton, prominentButton, spacer };
  Kind kind = Kind::column;

  // column (leading-aligned) and row (vertically centred). A row that holds
  // a spacer stretches to the width it is given.
  std::vector<CardNode> children;
  double spacing = 0;
  CardInsets padding;
  std::optional<double> width, height;
  std::optional<CardColor> background;
  double cornerRadius = 0;
  // A 1-point separator-coloured line inside the rounded outline, drawn
  // over the content so that it stays when the content fades.
  bool outlined = false;
  double contentOpacity = 1;
  // When set, the node is one accessible element with this name and its
  // children are not exposed.
  std::string accessibilityLabel;

  // text, symbol and button labels: the system font at `fontSize`. A text
  // that wraps takes the lines it needs; anything else keeps its natural
  // size.
  std::vector<CardRun> runs;
  double fontSize = 13;
  CardWeight weight = CardWeight::regular;
  CardColor color = CardColor::primary;
  bool wraps = false;

  // symbol: a system symbol name, centred in a box of `boxWidth` when set.
  std::string symbol;
  std::optional<double> boxWidth;

  // buttons
  std::function<void()> action;

  // spacer: flexible, at least this long.
  double minLength = 0;
};

class GuidePanel {
 public:
  virtual ~GuidePanel() = default;
  // Replaces the card; it is drawn at once.
  virtual void setContent(CardNode card) = 0;
  // The size the card needs: its fixed width and the height its content
  // takes at that width.
  virtual Size fittingSize() = 0;
  // In screen coordinates (origin at the bottom-left of the primary screen).
  virtual Rect frame() = 0;
  virtual void setFrame(const Rect& frame) = 0;
  virtual bool isVisible() = 0;
  // Brings the panel to the front without activating the helper.
  virtual void orderFrontRegardless() = 0;
  virtual void orderOut() = 0;
};

// Makes guide panels: borderless, transparent around their card, with a
// shadow, at the status level above normal windows, on every workspace, out
// of window cycling, visible while the helper is not active, never
// activating the helper, and not shown until ordered front.
class GuidePanels {
 public:
  virtual ~GuidePanels() = default;
  virtual std::unique_ptr<GuidePanel> makeGuidePanel(const Rect& contentRect) = 0;
};

}  // namespace vellora
