// The real backend before and without a desktop: building it must leave the
// process as it was (start-up may still exit with a usage or socket error),
// and a helper without a display or session bus still answers, with both
// permissions missing.
#include "platform/x11/X11Desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/Accessibility.h"
#include "platform/ScreenCapture.h"

namespace vellora::x11 {
namespace {

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Sets or clears environment variables for one test and puts them back.
class ScopedEnvironment {
 public:
  void clear(const char* name) {
    remember(name);
    unsetenv(name);
  }
  void set(const char* name, const std::string& value) {
    remember(name);
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    const char* value = getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(X11Desktop, CreatingItStartsNoThreadAndOpensNothing) {
  std::size_t threads = entries("/proc/self/task");
  std::size_t descriptors = entries("/proc/self/fd");
  auto desktop = X11Desktop::create();
  Platform platform = desktop->platform();
  (void)platform;
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
}

TEST(X11Desktop, WithoutDisplayOrSessionBusBothPermissionsAreMissing) {
  static const struct {
    const char* what;
    const char* display;  // nullptr: unset
    const char* bus;
  } cases[] = {
      {"nothing set", nullptr, nullptr},
      // Nothing listens at these; both fail at once rather than hang.
      {"unreachable", ":4093", "unix:path=/nonexistent/vellora-bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnvironment environment;
    c.display ? environment.set("DISPLAY", c.display) : environment.clear("DISPLAY");
    c.bus ? environment.set("DBUS_SESSION_BUS_ADDRESS", c.bus) : environment.clear("DBUS_SESSION_BUS_ADDRESS");
    environment.set("XDG_RUNTIME_DIR", "/nonexistent");
    auto desktop = X11Desktop::create();
    Platform platform = desktop->platform();
    EXPECT_FALSE(platform.accessibility.isProcessTrusted());
    EXPECT_FALSE(platform.capture.preflightAccess());
    // Asked again (the answer is never cached), and from another thread.
    std::thread([&] {
      EXPECT_FALSE(platform.accessibility.isProcessTrusted());
      EXPECT_FALSE(platform.capture.preflightAccess());
    }).join();
  }
}

TEST(X11Desktop, ASessionBusThatNeverAnswersCostsAccessibilityAndReturns) {
  // A socket that takes connections into its backlog and never speaks: the
  // bus handshake would wait forever without the connect timeout.
  char folder[] = "/tmp/vellora-x11-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/bus";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  ScopedEnvironment environment;
  environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  auto desktop = X11Desktop::create();
  Platform platform = desktop->platform();
  auto answer = std::async(std::launch::async, [&] { return platform.accessibility.isProcessTrusted(); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the bus check hung";
  EXPECT_FALSE(answer.get());
  close(listener);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vellora::x11
