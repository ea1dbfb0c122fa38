// Process entry point: the command line, the one session and socket server,
// the Escape hook, the server thread and the main loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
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
#include "server/SocketServer.h"
#include "session/RequestLog.h"
#include "session/Session.h"
#include "wire/Diagnostics.h"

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

const char* const usageText = "usage: VelloraComputerUse --socket <path>\n";

// What a person asks of the program by hand, answered on standard output.
// Each counts only as the sole argument: any other command line is the
// host's, where unrelated words are ignored.
std::optional<std::string> personalAnswer(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  if (std::strcmp(argv[1], "--version") == 0) return std::string("VelloraComputerUse " VELLORA_VERSION "\n");
  if (std::strcmp(argv[1], "--help") == 0) {
    return std::string(usageText) +
           "\n"
           "The computer-use helper of a host desktop application, which starts it and\n"
           "connects to the socket as its one signed peer.\n"
           "\n"
           "  --socket <path>  the unix socket to serve (its folder must be 0700)\n"
           "  --version        print the version and exit\n"
           "  --help           print this help and exit\n"
           "\n"
           "VELLORA_LOG=info|debug logs one line per request to standard error.\n"
           "Exit status: 0 when the peer has gone, 1 when the socket cannot be set up,\n"
           "64 on a usage error. See VelloraComputerUse(1).\n";
  }
  return std::nullopt;
}

// SIGTERM, SIGINT and SIGHUP end the helper the way its peer's hang-up
// does. The handler only wakes a thread of its own, since ending takes locks.
int endingPipe[2] = {-1, -1};

void onEndingSignal(int) {
  int saved = errno;
  char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(endingPipe[1], &byte, 1);
  errno = saved;
}

// Installed before the socket is bound; the ending runs on the main loop, so
// a signal that comes while start-up binds waits until the socket exists.
void endOnSignals(vellora::MainLoop& loop, const std::shared_ptr<vellora::SocketServer>& server) {
  if (::pipe2(endingPipe, O_CLOEXEC) != 0) return;
  std::thread([&loop, server] {
    char byte = 0;
    while (::read(endingPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    loop.postAsync([server] { server->end(); });
  }).detach();
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answer = personalAnswer(argc, argv)) {
    std::fputs(answer->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  auto path = argument(argc, argv, "--socket");
  if (!path) {
    vellora::diagnostics::writeStandardError(usageText);
    return 64;
  }
  // Reads VELLORA_LOG now, so a word it does not know is reported at start.
  vellora::RequestLog::shared();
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
  endOnSignals(platform.loop, server);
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
