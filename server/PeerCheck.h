// Decides whether the process at the other end of an accepted connection is
// the host's companion program: its executable must carry a valid signature
// trailer whose identifier is peerIdentifier() and, when the helper itself is
// signed, whose signer is the helper's own team. Server thread only; never
// throws.
#pragma once

#include <optional>
#include <string>

namespace vellora::PeerCheck {

struct Outcome {
  bool accepted = false;
  std::string reason;  // why it was refused
  static Outcome accept() { return {true, {}}; }
  static Outcome refuse(std::string why) { return {false, std::move(why)}; }
};

Outcome verify(int socket);

// The helper's own signing team, read from its own trailer; absent when the
// helper is unsigned.
std::optional<std::string> ownTeamIdentifier();
// The identifier the peer must be signed with, derived once from the
// helper's own identifier.
const std::string& peerIdentifier();

// Pure pieces, exposed for tests.
std::string peerIdentifierFor(const std::string& ownIdentifier);
std::string requirementText(const std::string& peerIdentifier, const std::optional<std::string>& team);

}  // namespace vellora::PeerCheck
