// Process entry point: the command line, the one session and socket server,
// the Escape hook, the server thread and the main loop.
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/MainLoop.h"
#include "platform/x11/X11Desktop.h"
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

// Until the overlay and the permission guide are built, the session's
// requests to show them have nowhere to go.
class NoOverlay final : public vellora::OverlayControl {
 public:
  void show(const vellora::ResolvedApp&, std::optional<std::uint32_t>, std::function<void()>,
            std::function<bool()>) override {}
  void hide() override {}
};

class NoGuide final : public vellora::GuideControl {
 public:
  void start(bool, std::function<void(const std::string&)>) override {}
  void cancel() override {}
};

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
  NoOverlay overlay;
  NoGuide guide;
  auto session = vellora::Session::create(platform, overlay, guide);
  auto server = vellora::SocketServer::create(*path, session, platform);
  try {
    server->listen();
  } catch (const vellora::ServerError& e) {
    vellora::diagnostics::line(vellora::diagnostics::writeStandardError, e.description());
    return 1;
  }

  std::thread([server] { server->serve(); }).detach();
  platform.loop.run();
  return 0;
}
