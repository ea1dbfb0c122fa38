// Process entry point: the command line, the one session and socket server,
// the Escape hook, the server thread and the main loop.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "overlay/EscapeWatcher.h"
#include "overlay/Overlay.h"
#include "permissions/PermissionGuide.h"
#include "permissions/Permissions.h"
#include "platform/MainLoop.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11DesktopSettings.h"
#include "platform/x11/X11GuidePanel.h"
#include "server/Diagnostics.h"
#include "server/SocketServer.h"
#include "session/Session.h"

namespace {

std::optional<std::string> argument(int argc, char** argv, const char* option) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0) {
      if (i + 1 < argc) return std::string(argv[i + 1]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  auto path = argument(argc, argv, "--socket");
  if (!path) {
    vellora::diagnostics::writeStandardError("usage: VelloraComputerUse --socket <path>\n");
    return 64;
  }
  // A peer that goes away mid-write must only fail that write.
  std::signal(SIGPIPE, SIG_IGN);

  auto desktop = vellora::x11::X11Desktop::create();
  vellora::Platform platform = desktop->platform();
  // Neither shows anything until the session asks; the panels outlive the
  // guide and the guide the session.
  auto overlay = vellora::Overlay::create(platform);
  vellora::x11::X11GuidePanels guidePanels(platform.screens);
  vellora::x11::X11DesktopSettings desktopSettings;
  auto guide =
      vellora::PermissionGuide::create(platform, guidePanels, desktopSettings, vellora::Permissions::ownLocation());
  auto session = vellora::Session::create(platform, *overlay, *guide);
  auto server = vellora::SocketServer::create(*path, session, platform);
  try {
    server->listen();
  } catch (const vellora::ServerError& e) {
    vellora::diagnostics::line(vellora::diagnostics::writeStandardError, e.description());
    return 1;
  }

  auto escape = vellora::EscapeWatcher::create(platform.loop, platform.accessibility, platform.eventTap);
  std::weak_ptr<vellora::Session> weak = session;
  escape->setIsWanted([weak] {
    auto s = weak.lock();
    return s && s->isDriving();
  });
  escape->start([weak] {
    if (auto s = weak.lock()) s->stopFromPerson("escape");
  });

  std::thread([server] { server->serve(); }).detach();
  platform.loop.run();
  // The server thread may still be finishing with the session: end the
  // process without tearing down what it uses.
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): the only exit, after the loop ended
}
