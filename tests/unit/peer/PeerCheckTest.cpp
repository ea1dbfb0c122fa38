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

  PeerCheck::Validity check(const PeerCheck::Requirement& requirement) {
    int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    PeerCheck::Validity validity = PeerCheck::checkValidity(fd, requirement);
    ::close(fd);
    return validity;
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
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::Validity::valid);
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
  EXPECT_EQ(check(requirementFor("com.x.helper", second)), PeerCheck::Validity::valid);
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::Validity::otherKey);
}

TEST_F(SignedFile, RefusalsSayWhatIsWrongInWords) {
  SecretKey other = SecretKey::generate();
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::Validity::notSigned);

  signature::sign(program, key, "com.x.helperx");
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::Validity::otherIdentifier);

  signature::sign(program, other, "com.x.helper");
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::Validity::otherKey);
  // Without a team only the identifier is asked for, whoever signed.
  EXPECT_EQ(check(*PeerCheck::compileRequirement(PeerCheck::requirementText("com.x.helper", std::nullopt))),
            PeerCheck::Validity::valid);

  static const struct {
    PeerCheck::Validity validity;
    const char* reason;
  } words[] = {
      {PeerCheck::Validity::notSigned, "peer signature does not match (not signed)"},
      {PeerCheck::Validity::damaged, "peer signature does not match (damaged or altered)"},
      {PeerCheck::Validity::otherIdentifier, "peer signature does not match (signed as another program)"},
      {PeerCheck::Validity::otherKey, "peer signature does not match (signed by another key)"},
      {PeerCheck::Validity::tooLarge, "peer executable is too large to check (over 256 MiB)"},
  };
  for (const auto& w : words) EXPECT_EQ(PeerCheck::refusalFor(w.validity), w.reason);
}

// A trailer written by hand after a hole: a file of any size that claims a
// signer, without the cost of signing it.
void claimSignature(const fs::path& path, std::uint64_t contentSize, const std::string& identifier,
                    const signature::PublicKey& key) {
  std::string trailer = identifier;
  trailer.append(reinterpret_cast<const char*>(key.data()), key.size());
  trailer.append(signature::signatureSize, '\0');
  auto little = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>(v >> (8 * i)));
  };
  little(static_cast<std::uint32_t>(identifier.size()));
  little(1);
  trailer += "VLRSIG\r\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, trailer.data(), trailer.size(), static_cast<off_t>(contentSize)),
            static_cast<ssize_t>(trailer.size()));
  ::close(fd);
}

TEST_F(SignedFile, ClaimsAreComparedBeforeHashingAndHugeFilesAreNotRead) {
  using V = PeerCheck::Validity;
  // 1 TiB of hole: far beyond what could be hashed while a test waits, so
  // these answer at once or not at all.
  constexpr std::uint64_t huge = std::uint64_t{1} << 40;
  static const struct {
    const char* what;
    std::uint64_t contentSize;  // 0: right after the program
    const char* identifier;
    bool rightKey;
    V expected;
  } cases[] = {
      {"another identifier", huge, "com.x.other", true, V::otherIdentifier},
      {"another key", huge, "com.x.helper", false, V::otherKey},
      {"too large", huge, "com.x.helper", true, V::tooLarge},
      {"just too large", PeerCheck::maxExecutableSize + 1, "com.x.helper", true, V::tooLarge},
      {"small, forged", 0, "com.x.helper", true, V::damaged},
  };
  SecretKey other = SecretKey::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
    claimSignature(program, c.contentSize ? c.contentSize : originalSize, c.identifier,
                   c.rightKey ? key.publicKey() : other.publicKey());
    EXPECT_EQ(check(requirementFor("com.x.helper", key)), c.expected);
  }
}

TEST_F(SignedFile, TamperingInvalidatesTheSignature) {
  using V = PeerCheck::Validity;
  static const struct {
    const char* what;
    std::uintmax_t fromStart;   // offset into the file, or
    std::uintmax_t fromEnd;     // offset back from its end (1 = last byte)
    std::optional<V> expected;  // none: any refusal
  } places[] = {
      {"contents", 1000, 0, V::damaged},
      {"first byte", 0, 0, V::damaged},
      {"identifier", 0, std::string("com.x.helper").size() + 112, V::otherIdentifier},
      {"public key", 0, 112, V::otherKey},
      {"signature", 0, 80, V::damaged},
      {"identifier length", 0, 16, std::nullopt},
      {"format", 0, 12, V::damaged},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    signature::sign(program, key, "com.x.helper");
    std::uintmax_t size = fs::file_size(program);
    flipByte(place.fromEnd ? size - place.fromEnd : place.fromStart);
    V found = check(requirementFor("com.x.helper", key));
    EXPECT_NE(found, V::valid);
    if (place.expected) {
      EXPECT_EQ(found, *place.expected);
    }
    flipByte(place.fromEnd ? size - place.fromEnd : place.fromStart);
  }
}

TEST_F(SignedFile, BytesAfterTheTrailerLeaveItUnsigned) {
  signature::sign(program, key, "com.x.helper");
  std::ofstream(program, std::ios::app | std::ios::binary) << "x";
  EXPECT_EQ(check(requirementFor("com.x.helper", key)), PeerCheck::Validity::notSigned);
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
  EXPECT_EQ(outcome.reason, "peer signature does not match (not signed)");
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
