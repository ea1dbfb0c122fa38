// Whom the helper serves and for how long: peer verification against the
// build's signatures, one peer per life, and quitting when it is over.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tests/blackbox/Harness.h"

namespace vellora::blackbox {
namespace {

using nlohmann::json;

// vellora-peer copies as clients the helper must turn away; each tries one
// hello and gives up when the helper hangs up.
TEST(Serving, RefusesPeersThatFailVerificationAndServesTheNext) {
  static const struct {
    const char* what;
    std::function<std::string(const TempFolder&)> make;
    const char* reason;
  } cases[] = {
      {"unsigned", [](const TempFolder& f) { return unsignedCopy(f, peerBinary); }, "not signed"},
      {"wrong identifier",
       [](const TempFolder& f) { return copySignedAs(f, peerBinary, std::string(peerIdentifier) + "x", signingKey); },
       "signed as another program"},
      {"another key", [](const TempFolder& f) { return copySignedAs(f, peerBinary, peerIdentifier, newKey(f)); },
       "signed by another key"},
      {"altered after signing", [](const TempFolder& f) { return peerCopyWithAlteredContents(f); },
       "damaged or altered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    std::string socket = folder / "s";
    std::string client = c.make(folder);
    auto helper = startHelper(socket);
    ASSERT_TRUE(waitForPath(socket, Presence::Present, soon()));

    Process refused(client, {"--socket", socket, "--wait", "10"});
    refused.writeInput(hello);
    refused.closeInput();
    std::string expected =
        std::string("VelloraComputerUse: refused a peer: peer signature does not match (") + c.reason + ")\n";
    EXPECT_EQ(helper->errorUntil("\n", soon()), expected);
    EXPECT_EQ(refused.waitExit(soon()), 1);
    EXPECT_EQ(refused.allOutput(), "");

    ASSERT_NO_FATAL_FAILURE(expectServedOnce(*helper, socket));
    EXPECT_EQ(helper->allError(), expected);
  }
}

// What the helper asks of a peer comes from its own trailer: this program,
// signed as the build's peer, is turned away by helpers signed otherwise.
TEST(Serving, RequirementFollowsTheHelpersOwnSignature) {
  static const struct {
    const char* what;
    std::function<std::string(const TempFolder&)> make;
    const char* reason;
  } cases[] = {
      // Unsigned, it asks for the identifier "" that no signed program has.
      {"unsigned helper", [](const TempFolder& f) { return unsignedCopy(f, helperBinary); },
       "peer signature does not match (signed as another program)"},
      {"helper of another host",
       [](const TempFolder& f) { return copySignedAs(f, helperBinary, "org.other.computeruse", signingKey); },
       "peer signature does not match (signed as another program)"},
      // A quote in its identifier leaves a requirement that cannot compile.
      {"quote in its identifier",
       [](const TempFolder& f) { return copySignedAs(f, helperBinary, "com.x\"y.computeruse", signingKey); },
       "bad requirement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    std::string socket = folder / "s";
    Process helper(c.make(folder), {"--socket", socket});
    Peer peer(socket);
    // The helper may turn the peer away before the request arrives.
    peer.sendUnlessClosed(hello);
    EXPECT_EQ(helper.errorUntil("\n", soon()), std::string("VelloraComputerUse: refused a peer: ") + c.reason + "\n");
    EXPECT_EQ(peer.readToEnd(), "");
  }
}

TEST(Serving, RefusesSecondPeerWhileServing) {
  TempFolder folder;
  std::string socket = folder / "s";
  auto helper = startHelper(socket);
  Peer first(socket);
  first.send(hello);
  ASSERT_TRUE(first.readLine());

  // The second connection lands in the backlog, where it stays.
  Peer second(socket);
  second.send(hello);
  first.send("{\"op\":\"hello\",\"id\":2}\n");
  auto answer = first.readLine();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer)["id"], 2);
  EXPECT_FALSE(second.hasData());

  first.close();
  EXPECT_EQ(helper->waitExit(soon()), 0);
  EXPECT_EQ(second.readToEnd(), "");
  EXPECT_EQ(helper->allError(), "");
}

TEST(Serving, QuitsAndRemovesTheSocketWhenThePeerLeaves) {
  TempFolder folder;
  std::string socket = folder / "s";
  auto helper = startHelper(socket);
  ASSERT_NO_FATAL_FAILURE(expectServedOnce(*helper, socket));
  EXPECT_TRUE(waitForPath(socket, Presence::Absent, Clock::now()));
  EXPECT_EQ(helper->allError(), "");
}

TEST(Serving, QuitsAfterThirtySecondsWithoutAVerifiedPeer) {
  TempFolder folder;
  std::string socket = folder / "s";
  auto started = Clock::now();
  auto helper = startHelper(socket);
  ASSERT_TRUE(waitForPath(socket, Presence::Present, soon()));

  // A refused peer is no verified peer: the clock keeps running.
  TempFolder clients;
  Process refused(unsignedCopy(clients, peerBinary), {"--socket", socket});
  refused.writeInput(hello);
  refused.closeInput();
  EXPECT_EQ(refused.waitExit(soon()), 1);

  auto status = helper->waitExit(started + std::chrono::seconds(45));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(29));
  EXPECT_EQ(helper->allError(),
            "VelloraComputerUse: refused a peer: peer signature does not match (not signed)\n"
            "VelloraComputerUse: no verified peer connected; quitting\n");
  EXPECT_TRUE(waitForPath(socket, Presence::Absent, Clock::now()));
}

TEST(PeerClient, ForwardsInputAsSentAndWaitsForEveryResponse) {
  TempFolder folder;
  std::string socket = folder / "s";
  auto helper = startHelper(socket);
  ASSERT_TRUE(waitForPath(socket, Presence::Present, soon()));
  Process client(peerBinary, {"--socket", socket});
  // An empty line and the unterminated last line get no response; the
  // lone carriage return is a line of its own and gets one.
  client.writeInput("{\"op\":\"hello\",\"id\":1}\n\n\r\n{\"op\":\"Hello\",\"id\":3}\r\n{\"op\":\"hello\",\"id\":4}");
  client.closeInput();
  EXPECT_EQ(client.waitExit(soon()), 0);

  std::string out = client.allOutput();
  std::vector<json> lines;
  for (std::size_t start = 0, feed; (feed = out.find('\n', start)) != std::string::npos; start = feed + 1)
    lines.push_back(json::parse(out.substr(start, feed - start)));
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1], json::parse(R"({"ok":false,"error":{"code":"bad-request","message":"not a JSON object"}})"));
  EXPECT_EQ(lines[2]["error"]["message"], "unknown op Hello");
  EXPECT_EQ(helper->waitExit(soon()), 0);
}

TEST(PeerClient, SaysWhyItCannotConnect) {
  TempFolder folder;
  std::string socket = folder / "nobody-listens";
  Process client(peerBinary, {"--socket", socket});
  client.closeInput();
  EXPECT_EQ(client.waitExit(soon()), 1);
  EXPECT_EQ(client.allError(), "vellora-peer: cannot connect to " + socket + ": No such file or directory\n");
}

}  // namespace
}  // namespace vellora::blackbox
