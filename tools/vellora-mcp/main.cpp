// vellora-mcp: a Model Context Protocol server on standard input and output
// that drives the desktop through its own helper. It starts the helper on a
// private socket, connects to it as a signed peer, serves the client until
// its input ends (or SIGTERM, SIGINT, SIGHUP), then ends the helper.
#include <fcntl.h>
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

  HelperLink link(helper->takeConnection());
  try {
    // The helper serves only a peer it verified; a refused one is closed.
    link.await(link.send(Json{{"op", "hello"}}), [](HelperMessage&&) {});
  } catch (const LinkClosed&) {
    std::fprintf(stderr,
                 "vellora-mcp: the helper refused this program as its peer; it must be signed with the helper's "
                 "key as a peer (see tools/README.md)\n");
    helper->end(endGrace, signals);
    return 1;
  }
  std::fprintf(stderr, "vellora-mcp: serving with the helper (pid %d) on %s\n", static_cast<int>(helper->pid()),
               helper->socketPath().c_str());

  // A screenshot's response is some hundred kilobytes: a pipe that holds it
  // whole takes it in one write instead of many the client must wake for.
  ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  McpServer server(STDIN_FILENO, STDOUT_FILENO, link);
  McpServer::End end = server.serve(signals);
  if (end == McpServer::End::HelperWent) std::fputs("vellora-mcp: the helper has ended\n", stderr);

  // The client is gone: the helper quits once it has finished the request
  // it serves and sees its peer go.
  // A signal while it does (a client that no longer waits) ends it at once.
  link.shutdown();
  helper->end(endGrace, signals);
  return end == McpServer::End::HelperWent ? 1 : 0;
}
