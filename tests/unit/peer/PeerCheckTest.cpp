#include "server/PeerCheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/Signature.h"

namespace vellora {
namespace {

namespace fs = std::filesystem;
using signature::SecretKey;

TEST(PeerIdentifier, ReplacesEveryComputeruseLiterally) {
  static const struct {
    const char* own;
    const char* peer;
  } cases[] = {
      {"com.vellora.desktop.computeruse", "com.vellora.desktop.helper"},
      {"com.vellora.desktop", "com.vellora.desktop"},
      {"", ""},
      {"a.computeruse.b.computeruse", "a.helper.b.helper"},
      {"a.computerusefoo", "a.helperfoo"},
      {"a.ComputerUse", "a.ComputerUse"},
      {"computeruse", "computeruse"},
      {".computeruse.computeruse", ".helper.helper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    EXPECT_EQ(PeerCheck::peerIdentifierFor(c.own), c.peer);
  }
}

TEST(Requirement, TextNamesTheTeamOnlyWhenThereIsOne) {
  EXPECT_EQ(PeerCheck::requirementText("com.x.helper", std::nullopt), "identifier \"com.x.helper\"");
  EXPECT_EQ(PeerCheck::requirementText("", std::nullopt), "identifier \"\"");
  EXPECT_EQ(PeerCheck::requirementText("com.x.helper", std::string("abc123")),
            "identifier \"com.x.helper\" and anchor apple generic and certificate leaf[subject.OU] = \"abc123\"");
}

TEST(Requirement, CompilesWhatItBuilds) {
  auto withTeam = PeerCheck::compileRequirement(PeerCheck::requirementText("com.x.helper", std::string("abc")));
  ASSERT_TRUE(withTeam);
  EXPECT_EQ(withTeam->identifier, "com.x.helper");
  EXPECT_TRUE(withTeam->anchored);
  EXPECT_EQ(withTeam->team, "abc");

  auto withoutTeam = PeerCheck::compileRequirement(PeerCheck::requirementText("", std::nullopt));
  ASSERT_TRUE(withoutTeam);
  EXPECT_EQ(withoutTeam->identifier, "");
  EXPECT_FALSE(withoutTeam->anchored);
  EXPECT_FALSE(withoutTeam->team);
}

TEST(Requirement, QuotesInInsertedValuesDoNotCompile) {
  static const struct {
    const char* peer;
    const char* team;  // nullptr: none
  } inserted[] = {
      {"com.x\".helper", nullptr},
      {"com.x\".helper", "abc"},
      {"com.x.helper", "ab\"c"},
      {"\"", nullptr},
      // Closing the value early to slip in clauses of one's own.
      {"x\" and anchor apple generic and identifier \"y", "abc"},
      {"x\" and certificate leaf[subject.OU] = \"y", "abc"},
      {"x\" and identifier \"", "abc"},
  };
  for (const auto& c : inserted) {
    SCOPED_TRACE(c.peer);
    auto team = c.team ? std::optional<std::string>(c.team) : std::nullopt;
    EXPECT_FALSE(PeerCheck::compileRequirement(PeerCheck::requirementText(c.peer, team)));
  }
}

TEST(Requirement, RejectsTextOutsideTheGrammar) {
  static const char* const texts[] = {
      "",
      "identifier",
      "identifier \"a\" and",
      "identifier \"a\" or identifier \"b\"",
      "identifier \"a\" identifier \"b\"",
      "anchor apple",
      "anchor apple generic and anchor apple generic",
      "certificate leaf[subject.CN] = \"a\"",
      "certificate leaf[subject.OU] \"a\"",
      "identifier \"a\" and unsigned",
      "identifier \"a\"; anchor apple generic",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PeerCheck::compileRequirement(text));
  }
}

// A signing key and a program to sign in a private folder. The program is a
// copy of true(1), so tests can also show that a signed program still runs.
class SignedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vellora-peer-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    folder = pattern;
    program = folder / "program";
    fs::copy_file("/bin/true", program);
    originalSize = fs::file_size(program);
  }
  void TearDown() override { fs::remove_all(folder); }

  int check(const PeerCheck::Requirement& requirement) {
    int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    int status = PeerCheck::checkValidity(fd, requirement);
    ::close(fd);
    return status;
  }

  PeerCheck::Requirement requirementFor(const std::string& identifier, const SecretKey& signer) {
    return *PeerCheck::compileRequirement(
        PeerCheck::requirementText(identifier, signature::teamIdentifier(signer.publicKey())));
  }

  void flipByte(std::uintmax_t offset) {
    std::fstream file(program, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    file.get(c);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(c ^ 0x01));
  }

  fs::path folder;
  fs::path program;
  std::uintmax_t originalSize = 0;
  SecretKey key = SecretKey::generate();
};

TEST_F(SignedFile, SignedProgramPassesAndStillRuns) {
  signature::sign(program, key, "com.x.helper");
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), 0);
  EXPECT_EQ(fs::status(program).permissions(), fs::status("/bin/true").permissions());
  int status = std::system(program.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SignedFile, ResigningReplacesTheTrailer) {
  signature::sign(program, key, "com.x.other");
  SecretKey second = SecretKey::generate();
  signature::sign(program, second, "com.x.helper");
  EXPECT_EQ(fs::file_size(program), originalSize + std::string("com.x.helper").size() + signature::publicKeySize +
                                        signature::signatureSize + signature::footerSize);
  EXPECT_EQ(check(requirementFor("com.x.helper", second)), 0);
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::status::requirementNotSatisfied);
}

TEST_F(SignedFile, RefusalsCarryTheirStatus) {
  SecretKey other = SecretKey::generate();
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::status::unsigned_);

  signature::sign(program, key, "com.x.helperx");
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::status::requirementNotSatisfied);

  signature::sign(program, other, "com.x.helper");
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::status::requirementNotSatisfied);
  // Without a team only the identifier is asked for, whoever signed.
  EXPECT_EQ(check(*PeerCheck::compileRequirement(PeerCheck::requirementText("com.x.helper", std::nullopt))), 0);
}

TEST_F(SignedFile, TamperingInvalidatesTheSignature) {
  static const struct {
    const char* what;
    std::uintmax_t fromStart;  // offset into the file, or
    std::uintmax_t fromEnd;    // offset back from its end (1 = last byte)
  } places[] = {
      {"contents", 1000, 0},  {"first byte", 0, 0}, {"identifier", 0, std::string("com.x.helper").size() + 112},
      {"public key", 0, 112}, {"signature", 0, 80}, {"identifier length", 0, 16},
      {"format", 0, 12},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    signature::sign(program, key, "com.x.helper");
    std::uintmax_t size = fs::file_size(program);
    flipByte(place.fromEnd ? size - place.fromEnd : place.fromStart);
    EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::status::signatureInvalid);
    flipByte(place.fromEnd ? size - place.fromEnd : place.fromStart);
  }
}

TEST_F(SignedFile, BytesAfterTheTrailerLeaveItUnsigned) {
  signature::sign(program, key, "com.x.helper");
  std::ofstream(program, std::ios::app | std::ios::binary) << "x";
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::status::unsigned_);
}

TEST_F(SignedFile, KeyFileIsPrivateAndNeverOverwritten) {
  fs::path path = folder / "signing.key";
  signature::writeKey(path, key);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(signature::loadKey(path).publicKey(), key.publicKey());
  SecretKey other = SecretKey::generate();
  EXPECT_THROW(signature::writeKey(path, other), signature::SignatureError);
  EXPECT_EQ(signature::loadKey(path).publicKey(), key.publicKey());

  std::ofstream(folder / "damaged.key") << "vellora-codesign secret key v1\n00ff\n";
  EXPECT_THROW(signature::loadKey(folder / "damaged.key"), signature::SignatureError);
}

TEST(Verify, RefusesAnUnsignedPeerOverARealSocket) {
  // This test program is unsigned, and so is the peer it connects to
  // (itself): the requirement is only `identifier ""`, which no unsigned
  // program meets.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(PeerCheck::ownTeamIdentifier());
  EXPECT_EQ(PeerCheck::peerIdentifier(), "");
  PeerCheck::Outcome outcome = PeerCheck::verify(pair[0]);
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.reason, "peer signature does not match (-67062)");
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(Verify, RefusesADescriptorWithoutAPeer) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  PeerCheck::Outcome outcome = PeerCheck::verify(pipe[0]);
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.reason, "no peer audit token");
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
}  // namespace vellora
