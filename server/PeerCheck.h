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

// The statuses a refused signature reports, "peer signature does not match
// (<status>)". They keep the numbers the host already knows from code
// signing elsewhere, so its logs read the same on every platform.
namespace status {
inline constexpr int unsigned_ = -67062;                // the executable carries no trailer
inline constexpr int signatureInvalid = -67061;         // damaged trailer, or contents or identifier changed
inline constexpr int requirementNotSatisfied = -67050;  // valid, but another identifier or team
}  // namespace status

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

// A compiled requirement. The text is clauses joined by "and", each at most
// once:
//   identifier "<id>"                      the trailer's identifier is <id>
//   anchor apple generic                   the signature verifies under the
//                                          signer key the trailer carries
//   certificate leaf[subject.OU] = "<t>"   that key's team is <t>
// Quoted values run to the next double quote and cannot contain one, so a
// quote inside an inserted value leaves text that does not compile (or, at
// worst, one more clause, which can only narrow who passes).
struct Requirement {
  std::optional<std::string> identifier;
  bool anchored = false;
  std::optional<std::string> team;
};
std::optional<Requirement> compileRequirement(const std::string& text);

// Checks the executable open at fd against a requirement: 0 when it is
// signed, its signature valid and the requirement met, otherwise one of the
// statuses above.
int checkValidity(int fd, const Requirement& requirement);

}  // namespace vellora::PeerCheck
