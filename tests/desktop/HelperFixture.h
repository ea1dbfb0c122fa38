// The fixture of the desktop tests that start the real helper: skipped off
// a desktop, with a private folder for the helper's socket.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/desktop/DesktopHarness.h"

namespace vellora::desktop {

class HelperOnDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onDesktop()) GTEST_SKIP() << "needs a desktop: scripts/desktop run -- ctest -L desktop";
  }

  TempFolder folder;
  std::string socket = folder / "helper.sock";
};

}  // namespace vellora::desktop
