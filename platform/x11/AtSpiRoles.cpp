#include "platform/x11/AtSpiRoles.h"

#include <array>

#include "platform/Accessibility.h"

namespace vellora::x11::atspi {

namespace {

// Indexed by AtspiRole. Roles with a usual name in the helper's vocabulary
// take it (so frames, windows and dialogs are windows and anonymous
// containers are groups, which the tree folds away); every other role gets
// its own stable name.
constexpr std::array<const char*, 130> roleNames = {
    "AXUnknown",               // invalid
    "AXStaticText",            // accelerator label
    "AXAlert",                 // alert
    "AXImage",                 // animation
    "AXArrow",                 // arrow
    "AXCalendar",              // calendar
    "AXCanvas",                // canvas
    "AXCheckBox",              // check box
    "AXMenuItem",              // check menu item
    "AXColorWell",             // color chooser
    "AXColumnHeader",          // column header
    "AXComboBox",              // combo box
    "AXDateField",             // date editor
    "AXDesktopIcon",           // desktop icon
    "AXDesktopFrame",          // desktop frame
    "AXDial",                  // dial
    "AXWindow",                // dialog
    "AXDirectoryPane",         // directory pane
    "AXDrawingArea",           // drawing area
    "AXFileChooser",           // file chooser
    "AXGroup",                 // filler
    "AXFocusTraversable",      // focus traversable
    "AXFontChooser",           // font chooser
    "AXWindow",                // frame
    "AXGroup",                 // glass pane
    "AXHTMLContainer",         // html container
    "AXImage",                 // icon
    "AXImage",                 // image
    "AXInternalFrame",         // internal frame
    "AXStaticText",            // label
    "AXGroup",                 // layered pane
    "AXList",                  // list
    "AXListItem",              // list item
    "AXMenu",                  // menu
    "AXMenuBar",               // menu bar
    "AXMenuItem",              // menu item
    "AXGroup",                 // option pane
    "AXRadioButton",           // page tab
    "AXTabGroup",              // page tab list
    "AXGroup",                 // panel
    "AXTextField",             // password text
    "AXMenu",                  // popup menu
    "AXProgressIndicator",     // progress bar
    "AXButton",                // push button
    "AXRadioButton",           // radio button
    "AXMenuItem",              // radio menu item
    "AXGroup",                 // root pane
    "AXRowHeader",             // row header
    "AXScrollBar",             // scroll bar
    "AXScrollArea",            // scroll pane
    "AXSeparator",             // separator
    "AXSlider",                // slider
    "AXIncrementor",           // spin button
    "AXSplitGroup",            // split pane
    "AXStatusBar",             // status bar
    "AXTable",                 // table
    "AXCell",                  // table cell
    "AXColumnHeader",          // table column header
    "AXRowHeader",             // table row header
    "AXMenuItem",              // tearoff menu item
    "AXTextArea",              // terminal
    "AXTextArea",              // text (single-line text is a field, below)
    "AXCheckBox",              // toggle button
    "AXToolbar",               // tool bar
    "AXHelpTag",               // tool tip
    "AXOutline",               // tree
    "AXOutline",               // tree table
    "AXUnknown",               // unknown
    "AXGroup",                 // viewport
    "AXWindow",                // window
    "AXExtended",              // extended
    "AXHeader",                // header
    "AXFooter",                // footer
    "AXParagraph",             // paragraph
    "AXRuler",                 // ruler
    "AXApplication",           // application
    "AXComboBox",              // autocomplete
    "AXTextField",             // editbar
    "AXGroup",                 // embedded
    "AXTextField",             // entry
    "AXChart",                 // chart
    "AXCaption",               // caption
    "AXDocument",              // document frame
    "AXHeading",               // heading
    "AXPage",                  // page
    "AXGroup",                 // section
    "AXGroup",                 // redundant object
    "AXForm",                  // form
    "AXLink",                  // link
    "AXInputMethodWindow",     // input method window
    "AXRow",                   // table row
    "AXRow",                   // tree item
    "AXDocumentSpreadsheet",   // document spreadsheet
    "AXDocumentPresentation",  // document presentation
    "AXDocumentText",          // document text
    "AXWebArea",               // document web
    "AXDocumentEmail",         // document email
    "AXComment",               // comment
    "AXList",                  // list box
    "AXGroup",                 // grouping
    "AXImageMap",              // image map
    "AXNotification",          // notification
    "AXInfoBar",               // info bar
    "AXLevelIndicator",        // level bar
    "AXTitleBar",              // title bar
    "AXBlockQuote",            // block quote
    "AXAudio",                 // audio
    "AXVideo",                 // video
    "AXDefinition",            // definition
    "AXArticle",               // article
    "AXLandmark",              // landmark
    "AXLog",                   // log
    "AXMarquee",               // marquee
    "AXMath",                  // math
    "AXRating",                // rating
    "AXTimer",                 // timer
    "AXStaticText",            // static
    "AXMathFraction",          // math fraction
    "AXMathRoot",              // math root
    "AXSubscript",             // subscript
    "AXSuperscript",           // superscript
    "AXDescriptionList",       // description list
    "AXDescriptionTerm",       // description term
    "AXDescriptionValue",      // description value
    "AXFootnote",              // footnote
    "AXContentDeletion",       // content deletion
    "AXContentInsertion",      // content insertion
    "AXMark",                  // mark
    "AXSuggestion",            // suggestion
    "AXMenuButton",            // push button menu
};

}  // namespace

std::string roleName(std::uint32_t atspiRole, std::uint64_t states, bool toplevel) {
  if (toplevel) return "AXWindow";
  if (atspiRole == role::text && has(states, state::singleLine)) return "AXTextField";
  if (atspiRole >= roleNames.size()) return "AXUnknown";
  return roleNames[atspiRole];
}

std::vector<std::string> stateWords(std::uint32_t atspiRole, std::uint64_t states) {
  std::vector<std::string> words;
  auto add = [&](bool holds, const char* word) {
    if (holds) words.emplace_back(word);
  };
  add(has(states, state::focused), axstate::focused);
  // Toolkits set both for a control that takes input; GTK clears both for
  // an insensitive widget, others clear "enabled" alone.
  add(!has(states, state::enabled) && !has(states, state::sensitive), axstate::disabled);
  bool mixed = has(states, state::indeterminate) && hasCheckedValue(atspiRole);
  add(has(states, state::checked) && !mixed, axstate::checked);
  add(mixed, axstate::mixed);
  add(has(states, state::selected), axstate::selected);
  add(has(states, state::expanded), axstate::expanded);
  add(!has(states, state::expanded) && (has(states, state::collapsed) || has(states, state::expandable)),
      axstate::collapsed);
  add(has(states, state::pressed), axstate::pressed);
  add(has(states, state::editable), axstate::editable);
  add(has(states, state::required), axstate::required);
  add(has(states, state::invalidEntry), axstate::invalid);
  add(has(states, state::busy), axstate::busy);
  return words;
}

std::string subroleName(std::uint32_t atspiRole) {
  return atspiRole == role::passwordText ? secureTextFieldSubrole : std::string();
}

bool hasTextValue(std::uint32_t r) {
  switch (r) {
    case role::text:
    case role::entry:
    case role::terminal:
    case role::paragraph:
    case role::spinButton:
    case role::autocomplete:
    case role::editbar:
    case role::documentText:
      return true;
    default:
      return false;
  }
}

bool hasCheckedValue(std::uint32_t r) {
  switch (r) {
    case role::checkBox:
    case role::checkMenuItem:
    case role::radioButton:
    case role::radioMenuItem:
    case role::toggleButton:
      return true;
    default:
      return false;
  }
}

bool isTextInput(std::uint32_t r) {
  switch (r) {
    case role::text:
    case role::entry:
    case role::passwordText:
    case role::terminal:
    case role::editbar:
    case role::documentText:
      return true;
    default:
      return false;
  }
}

}  // namespace vellora::x11::atspi
