// The backend's own X connections when the server drops one: the process
// must still end. A thread's connections are closed as the thread ends, and
// closing one the server has dropped makes Xlib call exit from inside the
// close; exit once waited for that close to finish, and spun for ever.
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/x11/X11Context.h"
#include "tests/harness/Deadline.h"

namespace vellora::x11 {
namespace {

TEST(X11ContextOnDesktop, AProcessWhoseConnectionTheServerDroppedStillEnds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    X11Context context;
    Display* own = context.threadDisplay();
    Display* other = XOpenDisplay(nullptr);
    if (!own || !other) _exit(3);
    // Any resource of a client names it to the server.
    Window window = XCreateSimpleWindow(own, DefaultRootWindow(own), 300, 200, 40, 40, 0, 0, 0);
    XSync(own, False);
    XKillClient(other, window);
    XSync(other, False);
    XCloseDisplay(other);
    std::exit(0);  // the main thread's connections close on the way out
  }
  int status = 0;
  const bool ended = harness::eventually([&] { return waitpid(child, &status, WNOHANG) == child; },
                                         harness::within(std::chrono::seconds(20)));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process did not end after the server dropped its connection";
  // Xlib's handler for a lost connection ends the process with status 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "status " << status;
}

}  // namespace
}  // namespace vellora::x11
