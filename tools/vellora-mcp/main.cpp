// vellora-mcp: a Model Context Protocol server on standard input and output
// that drives the desktop through its own helper. It starts the helper on a
// private socket, connects to it as a signed peer, serves the client until
// its input ends (or SIGTERM, SIGINT, SIGHUP), then ends the helper.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "HelperLink.h"
#include "HelperProcess.h"
#include "McpServer.h"

using namespace vellora::mcp;

namespace {

constexpr int usageStatus = 64;
// How long the helper may take to finish the request it serves when the
// client goes; typing a long text is the slowest.
constexpr auto endGrace = std::chrono::seconds(10);

int usage() {
  std::fputs("usage: vellora-mcp [--helper PATH]\n", stderr);
  return usageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  std::string helperOption;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--helper" && i + 1 < argc && helperOption.empty())
      helperOption = argv[++i];
    else
      return usage();
  }

  // The signals that end the bridge are read in the main loop, so that the
  // helper is ended and its folder removed whichever way the bridge goes.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);

  std::unique_ptr<HelperProcess> helper;
  try {
    helper = std::make_unique<HelperProcess>(findHelper(helperOption));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellora-mcp: %s\n", e.what());
    return 1;
  }

  McpServer server(STDOUT_FILENO);
  auto link = std::make_unique<HelperLink>(helper->takeConnection(),
                                           [&server](const Json& event) { server.helperEvent(event); });
  try {
    // The helper serves only a peer it verified; a refused one is closed.
    link->call(Json{{"op", "hello"}});
  } catch (const LinkClosed&) {
    std::fprintf(stderr,
                 "vellora-mcp: the helper refused this program as its peer; it must be signed with the helper's "
                 "key as a peer (see tools/README.md)\n");
    link.reset();
    helper->end(endGrace);
    return 1;
  }
  server.attach(*link);
  std::fprintf(stderr, "vellora-mcp: serving with the helper (pid %d) on %s\n", static_cast<int>(helper->pid()),
               helper->socketPath().c_str());

  std::string pending;
  char buffer[65536];
  for (bool open = true; open;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, signals >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (signals >= 0 && (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // An unterminated last line is still a message.
      if (!pending.empty()) server.handleLine(pending);
      open = false;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1)
      server.handleLine(std::string_view(pending).substr(start, feed - start));
    pending.erase(0, start);
  }

  // The client is gone: a call still running ends with the link, queued
  // ones are dropped, and the helper quits once it sees its peer go.
  link->shutdown();
  server.stop();
  link.reset();
  helper->end(endGrace);
  return 0;
}
