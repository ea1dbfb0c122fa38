// vellora-codesign: makes signing keys, signs executables with a trailer the
// helper's peer check reads, and shows what an executable is signed as.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/Signature.h"

namespace {

using namespace vellora;

constexpr int usageStatus = 64;

const char* const usageText =
    "usage: vellora-codesign keygen --out FILE\n"
    "       vellora-codesign sign --key FILE --identifier ID EXECUTABLE\n"
    "       vellora-codesign show EXECUTABLE\n";

int usage() {
  std::fputs(usageText, stderr);
  return usageStatus;
}

int failure(const std::string& text) {
  std::fprintf(stderr, "vellora-codesign: %s\n", text.c_str());
  return 1;
}

// Options of the form "--name value", and the remaining operands. An option
// given twice, unknown or missing its value is a usage error.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> operands;
};

bool parse(const std::vector<std::string>& words, const std::vector<std::string>& known, Arguments& out) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.rfind("--", 0) != 0) {
      out.operands.push_back(word);
      continue;
    }
    bool isKnown = false;
    for (const auto& name : known) isKnown = isKnown || name == word;
    if (!isKnown || i + 1 >= words.size() || out.options.count(word)) return false;
    out.options[word] = words[++i];
  }
  return true;
}

int keygen(const std::vector<std::string>& words) {
  Arguments args;
  if (!parse(words, {"--out"}, args) || !args.operands.empty() || !args.options.count("--out")) return usage();
  const std::string& path = args.options["--out"];
  signature::SecretKey key = signature::SecretKey::generate();
  signature::writeKey(path, key);
  std::printf("team %s\n", signature::teamIdentifier(key.publicKey()).c_str());
  return 0;
}

int sign(const std::vector<std::string>& words) {
  Arguments args;
  if (!parse(words, {"--key", "--identifier"}, args) || args.operands.size() != 1 || !args.options.count("--key") ||
      !args.options.count("--identifier"))
    return usage();
  signature::SecretKey key = signature::loadKey(args.options["--key"]);
  signature::sign(args.operands[0], key, args.options["--identifier"]);
  return 0;
}

int show(const std::vector<std::string>& words) {
  if (words.size() != 1) return usage();
  const std::string& path = words[0];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("cannot open " + path + ": " + std::strerror(errno));
  signature::Inspection inspection = signature::read(fd);
  int status = 0;
  switch (inspection.state) {
    case signature::Inspection::State::absent:
      status = failure(path + " is not signed");
      break;
    case signature::Inspection::State::malformed:
      status = failure(path + " ends in a damaged signature trailer");
      break;
    case signature::Inspection::State::unreadable:
      status = failure("cannot read " + path);
      break;
    case signature::Inspection::State::found:
      if (!signature::verify(fd, inspection.trailer)) {
        status = failure(path + " has an invalid signature (identifier " + inspection.trailer.identifier +
                         "): its contents or identifier changed after signing");
        break;
      }
      std::printf("identifier %s\nteam %s\n", inspection.trailer.identifier.c_str(),
                  signature::teamIdentifier(inspection.trailer.publicKey).c_str());
      break;
  }
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::map<std::string, std::function<int(const std::vector<std::string>&)>> commands{
      {"keygen", keygen},
      {"sign", sign},
      {"show", show},
  };
  if (argc < 2) return usage();
  auto command = commands.find(argv[1]);
  if (command == commands.end()) return usage();
  try {
    return command->second(std::vector<std::string>(argv + 2, argv + argc));
  } catch (const signature::SignatureError& e) {
    return failure(e.what());
  }
}
