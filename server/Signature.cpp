#include "server/Signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vellora::signature {
namespace {

constexpr char magic[8] = {'V', 'L', 'R', 'S', 'I', 'G', '\r', '\n'};
constexpr std::uint32_t format = 1;
constexpr char domain[] = "vellora-codesign/1";  // signed with its zero byte
constexpr std::string_view keyHeader = "vellora-codesign secret key v1\n";
constexpr std::size_t chunkSize = 1 << 16;

void ensureSodium() {
  // sodium_init is idempotent and thread-safe; it fails only when the
  // system cannot provide randomness, and nothing here is sound without it.
  if (sodium_init() < 0) throw SignatureError("libsodium could not be initialised");
}

// A short read leaves errno untouched, so 0 stands for the file ending early.
std::string systemText(int error) {
  if (error == 0) return "the file ended early";
  char text[256];
  // The GNU form returns the message, in the buffer or a static string.
  return ::strerror_r(error, text, sizeof(text));
}

void putLittle32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t getLittle32(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

bool readExactly(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The part of the signed message that precedes the file's contents.
void beginMessage(crypto_sign_state& state, const std::string& identifier) {
  crypto_sign_init(&state);
  crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(domain), sizeof(domain));
  unsigned char length[4];
  putLittle32(length, static_cast<std::uint32_t>(identifier.size()));
  crypto_sign_update(&state, length, sizeof(length));
  crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(identifier.data()), identifier.size());
}

std::vector<unsigned char> encodeTrailer(const Trailer& trailer) {
  std::vector<unsigned char> out(trailer.identifier.begin(), trailer.identifier.end());
  out.insert(out.end(), trailer.publicKey.begin(), trailer.publicKey.end());
  out.insert(out.end(), trailer.signature.begin(), trailer.signature.end());
  unsigned char footer[footerSize];
  putLittle32(footer, static_cast<std::uint32_t>(trailer.identifier.size()));
  putLittle32(footer + 4, format);
  std::memcpy(footer + 8, magic, sizeof(magic));
  out.insert(out.end(), footer, footer + footerSize);
  return out;
}

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

}  // namespace

bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > maxIdentifierSize) return false;
  for (unsigned char c : identifier)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

Inspection read(int fd) {
  Inspection result;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.state = Inspection::State::unreadable;
    return result;
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < footerSize) return result;
  unsigned char footer[footerSize];
  if (!readExactly(fd, footer, footerSize, size - footerSize)) {
    result.state = Inspection::State::unreadable;
    return result;
  }
  if (std::memcmp(footer + 8, magic, sizeof(magic)) != 0) return result;

  result.state = Inspection::State::malformed;
  std::uint32_t length = getLittle32(footer);
  if (getLittle32(footer + 4) != format || length > maxIdentifierSize) return result;
  std::uint64_t trailerSize = length + publicKeySize + signatureSize + footerSize;
  if (trailerSize > size) return result;
  std::uint64_t start = size - trailerSize;
  Trailer& trailer = result.trailer;
  trailer.identifier.resize(length);
  if (!readExactly(fd, trailer.identifier.data(), length, start) ||
      !readExactly(fd, trailer.publicKey.data(), publicKeySize, start + length) ||
      !readExactly(fd, trailer.signature.data(), signatureSize, start + length + publicKeySize)) {
    result.state = Inspection::State::unreadable;
    return result;
  }
  if (!isValidIdentifier(trailer.identifier)) return result;
  trailer.contentSize = start;
  result.state = Inspection::State::found;
  return result;
}

bool verify(int fd, const Trailer& trailer) noexcept {
  // A check that cannot run refuses: without libsodium nothing is verified.
  if (sodium_init() < 0) return false;
  try {
    crypto_sign_state state;
    beginMessage(state, trailer.identifier);
    std::vector<unsigned char> chunk(chunkSize);
    std::uint64_t offset = 0;
    while (offset < trailer.contentSize) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, trailer.contentSize - offset));
      if (!readExactly(fd, chunk.data(), want, offset)) return false;
      crypto_sign_update(&state, chunk.data(), want);
      offset += want;
    }
    return crypto_sign_final_verify(&state, trailer.signature.data(), trailer.publicKey.data()) == 0;
  } catch (...) {
    return false;
  }
}

std::string teamIdentifier(const PublicKey& key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, key.data(), key.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
  return hex;
}

SecretKey::SecretKey(const std::array<unsigned char, seedSize>& seed) : seed_(seed) {
  ensureSodium();
  crypto_sign_seed_keypair(publicKey_.data(), expanded_.data(), seed_.data());
}

SecretKey::SecretKey(SecretKey&& other) noexcept
    : seed_(other.seed_), expanded_(other.expanded_), publicKey_(other.publicKey_) {
  sodium_memzero(other.seed_.data(), other.seed_.size());
  sodium_memzero(other.expanded_.data(), other.expanded_.size());
}

SecretKey::~SecretKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

SecretKey SecretKey::generate() {
  ensureSodium();
  std::array<unsigned char, seedSize> seed{};
  randombytes_buf(seed.data(), seed.size());
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::parse(std::string_view text) {
  ensureSodium();
  if (text.substr(0, keyHeader.size()) != keyHeader) throw SignatureError("not a vellora-codesign secret key");
  text.remove_prefix(keyHeader.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::array<unsigned char, seedSize> seed{};
  std::size_t decoded = 0;
  const char* end = nullptr;
  if (text.size() != 2 * seedSize ||
      sodium_hex2bin(seed.data(), seed.size(), text.data(), text.size(), nullptr, &decoded, &end) != 0 ||
      decoded != seedSize)
    throw SignatureError("the secret key is damaged");
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::string SecretKey::fileText() const {
  char hex[2 * seedSize + 1];
  sodium_bin2hex(hex, sizeof(hex), seed_.data(), seed_.size());
  std::string text = std::string(keyHeader) + hex + "\n";
  sodium_memzero(hex, sizeof(hex));
  return text;
}

SecretKey loadKey(const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) throw SignatureError("cannot read the key " + path + ": " + systemText(errno));
  // Anything much longer than the format cannot be a key; stop reading.
  std::array<char, 256> buffer{};
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SignatureError("cannot read the key " + path + ": " + systemText(errno));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == buffer.size()) throw SignatureError(path + " is not a vellora-codesign secret key");
  }
  try {
    SecretKey key = SecretKey::parse(std::string_view(buffer.data(), used));
    sodium_memzero(buffer.data(), buffer.size());
    return key;
  } catch (const SignatureError& e) {
    sodium_memzero(buffer.data(), buffer.size());
    throw SignatureError(path + ": " + e.what());
  }
}

void writeKey(const std::string& path, const SecretKey& key) {
  // O_EXCL: an existing key is never replaced, so a signer cannot lose the
  // key its programs are signed with by a slip of the command line.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.fd < 0) {
    if (errno == EEXIST) throw SignatureError(path + " already exists; refusing to overwrite a key");
    throw SignatureError("cannot create " + path + ": " + systemText(errno));
  }
  std::string text = key.fileText();
  bool written = ::fchmod(file.fd, 0600) == 0 && writeAll(file.fd, text.data(), text.size()) && ::fsync(file.fd) == 0;
  int error = errno;
  sodium_memzero(text.data(), text.size());
  if (!written) {
    ::unlink(path.c_str());
    throw SignatureError("cannot write " + path + ": " + systemText(error));
  }
}

void sign(const std::string& given, const SecretKey& key, const std::string& identifier) {
  ensureSodium();
  if (!isValidIdentifier(identifier))
    throw SignatureError("the identifier must be 1 to " + std::to_string(maxIdentifierSize) +
                         " bytes without control characters");
  // The new file replaces the program itself, not a symbolic link to it.
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (!resolved) throw SignatureError("cannot open " + given + ": " + systemText(errno));
  std::string path = resolved;
  std::free(resolved);
  Descriptor source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.fd < 0) throw SignatureError("cannot open " + path + ": " + systemText(errno));
  struct stat info {};
  if (::fstat(source.fd, &info) != 0) throw SignatureError("cannot examine " + path + ": " + systemText(errno));
  if (!S_ISREG(info.st_mode)) throw SignatureError(path + " is not a regular file");

  Inspection existing = read(source.fd);
  std::uint64_t contentSize = static_cast<std::uint64_t>(info.st_size);
  switch (existing.state) {
    case Inspection::State::found:
      contentSize = existing.trailer.contentSize;
      break;
    case Inspection::State::absent:
      break;
    case Inspection::State::malformed:
      throw SignatureError(path + " ends in a damaged signature trailer; rebuild it before signing");
    case Inspection::State::unreadable:
      throw SignatureError("cannot read " + path + ": " + systemText(errno));
  }

  std::string temporary = path + ".signing-XXXXXX";
  Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.fd < 0) throw SignatureError("cannot create a file beside " + path + ": " + systemText(errno));
  auto fail = [&](const std::string& what) {
    int error = errno;
    ::unlink(temporary.c_str());
    return SignatureError(what + ": " + systemText(error));
  };

  Trailer trailer;
  trailer.identifier = identifier;
  trailer.publicKey = key.publicKey();
  trailer.contentSize = contentSize;
  crypto_sign_state state;
  beginMessage(state, identifier);
  std::vector<unsigned char> chunk(chunkSize);
  errno = 0;
  for (std::uint64_t offset = 0; offset < contentSize;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, contentSize - offset));
    if (!readExactly(source.fd, chunk.data(), want, offset)) throw fail("cannot read " + path);
    crypto_sign_update(&state, chunk.data(), want);
    if (!writeAll(out.fd, chunk.data(), want)) throw fail("cannot write " + temporary);
    offset += want;
  }
  crypto_sign_final_create(&state, trailer.signature.data(), nullptr, key.expanded());
  std::vector<unsigned char> bytes = encodeTrailer(trailer);
  if (!writeAll(out.fd, bytes.data(), bytes.size())) throw fail("cannot write " + temporary);
  if (::fchmod(out.fd, info.st_mode & 07777) != 0) throw fail("cannot set the mode of " + temporary);
  if (::fsync(out.fd) != 0) throw fail("cannot write " + temporary);
  if (::rename(temporary.c_str(), path.c_str()) != 0) throw fail("cannot replace " + path);
}

}  // namespace vellora::signature
