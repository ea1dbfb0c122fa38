#include "tests/blackbox/Harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/Signature.h"

namespace vellora::blackbox {

const char* const helperBinary = VELLORA_HELPER_BINARY;
const char* const peerBinary = VELLORA_PEER_BINARY;
const char* const codesignBinary = VELLORA_CODESIGN_BINARY;
const char* const signingKey = VELLORA_SIGNING_KEY;
const char* const peerIdentifier = VELLORA_PEER_ID;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::vector<std::string> commandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& arguments)
    : harness::Process(commandLine(program, arguments), harness::ProcessOptions().without({"DISPLAY"})) {}

const std::string hello = "{\"op\":\"hello\",\"id\":1}\n";

void expectServedOnce(Process& helper, const std::string& socket) {
  {
    Peer peer(socket);
    peer.send(hello);
    auto line = peer.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(nlohmann::json::parse(*line)["id"], 1);
  }
  EXPECT_EQ(helper.waitExit(soon()), 0);
}

std::unique_ptr<Process> startHelper(const std::string& socketPath) { return runHelper({"--socket", socketPath}); }

std::unique_ptr<Process> runHelper(const std::vector<std::string>& arguments) {
  return std::make_unique<Process>(helperBinary, arguments);
}

namespace {

void runOrThrow(const std::vector<std::string>& arguments) {
  Process tool(codesignBinary, arguments);
  auto status = tool.waitExit(soon());
  if (status != 0) throw std::runtime_error("vellora-codesign failed: " + tool.allError());
}

std::string copyOf(const TempFolder& folder, const char* binary, const std::string& suffix) {
  std::string path = folder / (std::filesystem::path(binary).filename().string() + "-" + suffix);
  std::filesystem::copy_file(binary, path);
  return path;
}

}  // namespace

std::string unsignedCopy(const TempFolder& folder, const char* binary) {
  int fd = ::open(binary, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(binary);
  signature::Inspection inspection = signature::read(fd);
  ::close(fd);
  if (inspection.state != signature::Inspection::State::found)
    throw std::runtime_error(std::string(binary) + " is not signed by the build");
  std::string path = folder / (std::filesystem::path(binary).filename().string() + "-unsigned");
  std::ifstream in(binary, std::ios::binary);
  std::string bytes(inspection.trailer.contentSize, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string copySignedAs(const TempFolder& folder, const char* binary, const std::string& identifier,
                         const std::string& key) {
  std::string path = copyOf(folder, binary, identifier);
  runOrThrow({"sign", "--key", key, "--identifier", identifier, path});
  return path;
}

std::string peerCopyWithAlteredContents(const TempFolder& folder) {
  std::string path = copyOf(folder, peerBinary, "altered");
  // Byte 10 of an ELF file is identification padding the loader ignores,
  // so the program still starts; only its signature no longer fits.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(10);
  file.put('\x5a');
  return path;
}

std::string newKey(const TempFolder& folder) {
  std::string path = folder / "other.key";
  runOrThrow({"keygen", "--out", path});
  return path;
}

}  // namespace vellora::blackbox
