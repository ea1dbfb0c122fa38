#include "platform/x11/X11Ui.h"

#include "platform/x11/X11Context.h"

namespace vellora::x11 {

X11Ui::X11Ui(X11Context& context) : context_(context) {}

// Drawing panels is being built: until then no panel can be made.
std::unique_ptr<Panel> X11Ui::makePanel(View&, const PanelStyle&) { return nullptr; }
Size X11Ui::measureText(const std::string&, const Font&) { return {}; }
ImageRef X11Ui::loadIcon(const std::string&, int) { return nullptr; }
Appearance X11Ui::appearance() { return Appearance::light; }

}  // namespace vellora::x11
