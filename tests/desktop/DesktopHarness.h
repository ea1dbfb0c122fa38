// Drives the real helper on the test desktop the way a host would, on the
// shared harness: a private socket folder, the helper as a child process
// with the desktop's environment, and this (signed) test program as its
// peer. Every wait has a deadline and waits on the condition itself. One
// test thread uses each object.
#pragma once

#include <string>
#include <vector>

#include "tests/harness/Deadline.h"
#include "tests/harness/Files.h"
#include "tests/harness/Peer.h"
#include "tests/harness/Process.h"

namespace vellora::desktop {

using harness::Clock;
using harness::Deadline;
using harness::Peer;
using harness::soon;

// Whether the tests run on a desktop (scripts/desktop run, or a real one).
bool onDesktop();

// A fresh folder of mode 0700, removed with its contents.
class TempFolder : public harness::TempFolder {
 public:
  TempFolder() : harness::TempFolder("vellora-desktop-test") {}
};

// The helper serving on a socket, its output in the test's; killed when the
// object goes.
class Helper : public harness::Process {
 public:
  // `unset` names environment variables the helper must not see.
  explicit Helper(const std::string& socketPath, const std::vector<std::string>& unset = {});
};

// An application a test started, its output discarded; ended (SIGTERM) when
// the object goes.
class App : public harness::Process {
 public:
  explicit App(std::vector<std::string> argv);
};

// Turns the desktop's accessibility switch (org.a11y.Status IsEnabled) the
// way its settings would; false when the session bus does not answer.
bool setAccessibilityEnabled(bool enabled);

// Runs a command line of the test's own making; its standard output.
inline std::string run(const std::string& command) { return harness::commandOutput(command); }

}  // namespace vellora::desktop
