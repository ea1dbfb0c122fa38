#include "tests/harness/Files.h"

#include "tests/harness/Descriptors.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellora::harness {

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) failWithErrno("mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool waitForPath(const std::string& path, Presence wanted, Deadline deadline) {
  auto reached = [&] {
    struct stat info {};
    return (::lstat(path.c_str(), &info) == 0) == (wanted == Presence::Present);
  };
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) failWithErrno("inotify_init1");
  std::string folder = std::filesystem::path(path).parent_path();
  if (::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    // No folder to watch (yet): asked until the deadline instead.
    ::close(watch);
    return eventually(reached, deadline);
  }
  bool done = false;
  for (;;) {
    // Checked after the watch is in place, so a change in between is seen.
    if (reached()) {
      done = true;
      break;
    }
    pollfd pfd{watch, POLLIN, 0};
    int ready = ::poll(&pfd, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char events[4096];
    while (::read(watch, events, sizeof(events)) > 0) {
    }
  }
  if (!done) done = reached();
  ::close(watch);
  return done;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace vellora::harness
