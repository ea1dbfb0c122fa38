// Decides whether the process at the other end of an accepted connection is
// the host's companion program: its executable must carry a valid signature
// trailer whose identifier is peerIdentifier() and, when the helper itself is
// signed, whose signer is the helper's own team. The process must also run
// that code as it is: no LD_PRELOAD or LD_AUDIT, no tracer, no other process
// sharing the connection, and no exec during the check. Server thread only;
// never throws. One check reads at most maxExecutableSize bytes.
#pragma once

#include <cstdint>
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

// What checking an executable against a requirement found.
enum class Validity { valid, notSigned, damaged, otherIdentifier, otherKey, tooLarge };
// The words a refusal gives for it: "peer signature does not match (" +
// words + ")", or for tooLarge a reason of its own.
std::string refusalFor(Validity validity);

// No real peer comes near this; a larger file is refused before it is read,
// so a decoy cannot hold the accept loop while it is hashed.
inline constexpr std::uint64_t maxExecutableSize = std::uint64_t{256} << 20;

// Checks the executable open at fd against a requirement. The identifier
// and the signer are compared before a byte of the contents is hashed.
Validity checkValidity(int fd, const Requirement& requirement);

}  // namespace vellora::PeerCheck
