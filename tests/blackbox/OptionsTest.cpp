// What a person gets from the helper by hand: --version and --help on
// standard output with status 0, only as the sole argument; every other
// command line stays the host's.
#include <gtest/gtest.h>

#include <regex>

#include "tests/blackbox/Harness.h"

namespace vellora::blackbox {
namespace {

TEST(Options, VersionAndHelpAnswerOnStandardOutputAndExitZero) {
  auto version = runHelper({"--version"});
  EXPECT_EQ(version->waitExit(soon()), 0);
  EXPECT_TRUE(std::regex_match(version->allOutput(), std::regex("VelloraComputerUse [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version->allOutput();
  EXPECT_EQ(version->allError(), "");

  auto help = runHelper({"--help"});
  EXPECT_EQ(help->waitExit(soon()), 0);
  std::string text = help->allOutput();
  EXPECT_EQ(text.substr(0, usageText.size()), usageText);
  for (const char* option : {"--socket", "--version", "--help", "VELLORA_LOG"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help->allError(), "");
}

TEST(Options, AnyOtherCommandLineWithoutSocketIsStillAUsageError) {
  static const std::vector<std::string> cases[] = {
      {"--version", "x"}, {"--help", "--version"}, {"-h"}, {"-V"}, {"--HELP"}, {"help"}, {"--version="}, {""},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    auto helper = runHelper(arguments);
    EXPECT_EQ(helper->waitExit(soon()), 64);
    EXPECT_EQ(helper->allOutput(), "");
    EXPECT_EQ(helper->allError(), usageText);
  }
}

TEST(Options, VersionOrHelpBesideSocketServesAsUsual) {
  for (const char* option : {"--version", "--help"}) {
    SCOPED_TRACE(option);
    TempFolder folder;
    std::string socket = folder / "s";
    auto helper = runHelper({option, "--socket", socket});
    {
      Peer peer(socket);
      peer.send("{\"op\":\"hello\",\"id\":1}\n");
      EXPECT_TRUE(peer.readLine());
    }
    EXPECT_EQ(helper->waitExit(soon()), 0);
    EXPECT_EQ(helper->allOutput(), "");
    EXPECT_EQ(helper->allError(), "");
  }
}

}  // namespace
}  // namespace vellora::blackbox
