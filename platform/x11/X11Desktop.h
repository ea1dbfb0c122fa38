// The real Linux desktop: one of each X11 platform piece over one shared
// X11Context, handed out as the Platform aggregate. Creating it starts no
// thread, opens no window and makes no connection; each piece connects when
// first used. Create and destroy it on the main thread; it must outlive every
// user of platform().
#pragma once

#include <memory>

#include "platform/Platform.h"

namespace vellora::x11 {

class X11Context;
class X11MainLoop;
class X11Accessibility;
class X11WindowServer;
class X11Workspace;
class X11ScreenCapture;
class X11Screens;
class X11Events;
class X11EventTap;
class X11Ui;

class X11Desktop {
 public:
  static std::unique_ptr<X11Desktop> create();
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  Platform platform();
  X11Context& context() { return *context_; }

 private:
  X11Desktop();

  // Declared first so it goes last: every piece borrows it.
  std::unique_ptr<X11Context> context_;
  std::unique_ptr<X11MainLoop> loop_;
  std::unique_ptr<X11Accessibility> accessibility_;
  std::unique_ptr<X11WindowServer> windows_;
  std::unique_ptr<X11Workspace> workspace_;
  std::unique_ptr<X11ScreenCapture> capture_;
  std::unique_ptr<X11Screens> screens_;
  std::unique_ptr<X11Events> events_;
  std::unique_ptr<X11EventTap> eventTap_;
  std::unique_ptr<X11Ui> ui_;
};

}  // namespace vellora::x11
