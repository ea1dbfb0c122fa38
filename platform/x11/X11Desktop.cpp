#include "platform/x11/X11Desktop.h"

#include "platform/x11/X11Accessibility.h"
#include "platform/x11/X11Context.h"
#include "platform/x11/X11EventTap.h"
#include "platform/x11/X11Events.h"
#include "platform/x11/X11MainLoop.h"
#include "platform/x11/X11ScreenCapture.h"
#include "platform/x11/X11Screens.h"
#include "platform/x11/X11Ui.h"
#include "platform/x11/X11WindowServer.h"
#include "platform/x11/X11Workspace.h"

namespace vellora::x11 {

std::unique_ptr<X11Desktop> X11Desktop::create() { return std::unique_ptr<X11Desktop>(new X11Desktop()); }

X11Desktop::X11Desktop()
    : context_(std::make_unique<X11Context>()),
      loop_(std::make_unique<X11MainLoop>()),
      accessibility_(std::make_unique<X11Accessibility>(*context_)),
      windows_(std::make_unique<X11WindowServer>(*context_)),
      workspace_(std::make_unique<X11Workspace>(*context_)),
      capture_(std::make_unique<X11ScreenCapture>(*context_)),
      screens_(std::make_unique<X11Screens>(*context_)),
      events_(std::make_unique<X11Events>(*context_)),
      eventTap_(std::make_unique<X11EventTap>(*context_)),
      ui_(std::make_unique<X11Ui>(*context_)) {}

X11Desktop::~X11Desktop() = default;

Platform X11Desktop::platform() {
  return Platform{*loop_,    *loop_,    *accessibility_, *windows_,  *workspace_,
                  *capture_, *screens_, *events_,        *eventTap_, *ui_};
}

}  // namespace vellora::x11
