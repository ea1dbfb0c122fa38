// What the black-box tests drive the real helper with, the way a host would:
// the shared harness (a private socket folder, the helper as a child process
// with its standard error captured, peer connections), started without
// DISPLAY so the helper never reaches for a desktop, and copies of the
// built programs signed or altered. One test thread uses each object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/harness/Deadline.h"
#include "tests/harness/Files.h"
#include "tests/harness/Peer.h"
#include "tests/harness/Process.h"

namespace vellora::blackbox {

using harness::Clock;
using harness::Deadline;
using harness::Peer;
using harness::Presence;
using harness::soon;
using harness::waitForPath;
using harness::within;

// What the helper prints for a command line it cannot use.
inline const std::string usageText = "usage: VelloraComputerUse --socket <path>\n";

// A fresh folder of mode 0700 under /tmp, removed with its contents.
class TempFolder : public harness::TempFolder {
 public:
  TempFolder() : harness::TempFolder("vellora-bb") {}
};

// A child process with its standard input, output and error on pipes,
// started without DISPLAY.
class Process : public harness::Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& arguments);
};

// The hello a host sends first, as one line.
extern const std::string hello;

// Serves one hello to this program and expects the helper to leave after.
void expectServedOnce(Process& helper, const std::string& socket);

// Starts the helper on a socket path.
std::unique_ptr<Process> startHelper(const std::string& socketPath);
std::unique_ptr<Process> runHelper(const std::vector<std::string>& arguments);

// Copies of the built programs, in folder: without their trailer, signed
// anew, or (vellora-peer) altered after signing but still runnable.
std::string unsignedCopy(const TempFolder& folder, const char* binary);
std::string copySignedAs(const TempFolder& folder, const char* binary, const std::string& identifier,
                         const std::string& key);
std::string peerCopyWithAlteredContents(const TempFolder& folder);
std::string newKey(const TempFolder& folder);

// Paths of the programs under test and the build's signing key.
extern const char* const helperBinary;
extern const char* const peerBinary;
extern const char* const codesignBinary;
extern const char* const signingKey;
extern const char* const peerIdentifier;

}  // namespace vellora::blackbox
