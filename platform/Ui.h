// Panels the helper shows (overlay, pill, guide card) and the views drawn in
// them. Main thread only. The backend owns every panel it makes.
#pragma once

namespace vellora {

class Ui {
 public:
  virtual ~Ui() = default;
};

}  // namespace vellora

// ---------------------------------------------------------------------------
// The permission guide's panel: a floating card described as a tree of
// stacks, texts, symbols, buttons, spacers and application icons that the
// backend lays out with its own toolkit (which also answers the card's
// fitting size). Main thread only; a panel is owned by whoever made it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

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

// A drag of one file (copy only) from the node it is attached to. claim()
// answers false while a drag from it is already in progress, and then no
// session begins; after a successful claim the backend begins its session,
// calls started(), and calls ended() once when the session ends however it
// ends (also when it could not begin). `identity` names the source: a node
// with a new identity is a new source.
struct CardDrag {
  std::string path;
  std::string identity;
  std::function<bool()> claim;
  std::function<void()> started;
  std::function<void()> ended;
};

struct CardNode {
  enum class Kind { column, row, text, symbol, pushButton, prominentButton, spacer, appIcon };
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
  std::shared_ptr<CardDrag> drag;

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

  // appIcon: the desktop's icon for the file at `path`, `size` points square,
  // clipped to corners of `cornerRadius`.
  std::string path;
  double size = 0;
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
