// The signature trailer that stands in for code signing on Linux: reading
// and verifying it (the peer check, `vellora-codesign show`), writing it
// (`vellora-codesign sign`) and the signing keys. Pure functions over file
// descriptors and paths; safe on any thread. Readers report through
// Inspection; writers and key parsing throw SignatureError with a sentence
// fit for a person.
//
// Layout, appended to the executable (the ELF loader ignores bytes past its
// segments, so a signed program still runs):
//
//   identifier   L bytes, printable ASCII or UTF-8, no control characters
//   public key   32 bytes, the signer's Ed25519 key
//   signature    64 bytes, Ed25519ph
//   L            4 bytes, little-endian
//   format       4 bytes, little-endian, 1
//   magic        8 bytes, "VLRSIG\r\n"
//
// The signature is Ed25519ph (libsodium's streaming crypto_sign_init /
// update / final_*) over: the domain text "vellora-codesign/1" with its zero
// byte, L, the identifier, then every byte of the file before the trailer.
// Streaming keeps a large executable out of memory, and the length prefix
// keeps identifier and contents from sliding into each other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellora::signature {

inline constexpr std::size_t publicKeySize = 32;
inline constexpr std::size_t seedSize = 32;
inline constexpr std::size_t signatureSize = 64;
inline constexpr std::size_t footerSize = 16;
inline constexpr std::size_t maxIdentifierSize = 4096;

using PublicKey = std::array<unsigned char, publicKeySize>;
using Signature = std::array<unsigned char, signatureSize>;

class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Trailer {
  std::string identifier;
  PublicKey publicKey{};
  Signature signature{};
  std::uint64_t contentSize = 0;  // bytes before the trailer: what is signed
};

struct Inspection {
  enum class State {
    found,       // a well-formed trailer; not yet verified
    absent,      // the file ends without one
    malformed,   // the magic is there but the rest cannot be a trailer
    unreadable,  // the file could not be read
  };
  State state = State::absent;
  Trailer trailer;  // meaningful only when found
};

// Parses the trailer at the end of an open file without checking the
// signature.
Inspection read(int fd);
// Whether the trailer's signature covers its identifier and the file's
// contents under the key the trailer carries. False also on read errors
// and when libsodium cannot start; never throws.
bool verify(int fd, const Trailer& trailer) noexcept;

// What a signer's team is called: the lower-case hex SHA-256 of its key.
std::string teamIdentifier(const PublicKey& key);
// Identifiers are one to maxIdentifierSize bytes without control characters,
// so they print on one line.
bool isValidIdentifier(std::string_view identifier);

// A secret key: the Ed25519 seed the key pair derives from. The key file is
// the text "vellora-codesign secret key v1\n" followed by the seed in
// lower-case hex and a line feed; the build writes the same format.
class SecretKey {
 public:
  static SecretKey generate();
  // Throws SignatureError when the text is not a key file.
  static SecretKey parse(std::string_view text);
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&&) = delete;

  std::string fileText() const;
  const PublicKey& publicKey() const { return publicKey_; }
  // libsodium's 64-byte secret key (seed followed by public key).
  const unsigned char* expanded() const { return expanded_.data(); }

 private:
  explicit SecretKey(const std::array<unsigned char, seedSize>& seed);
  std::array<unsigned char, seedSize> seed_{};
  std::array<unsigned char, 64> expanded_{};
  PublicKey publicKey_{};
};

// Reads a key file; throws SignatureError naming the path.
SecretKey loadKey(const std::string& path);
// Writes a new key file with mode 0600; refuses to replace an existing file.
void writeKey(const std::string& path, const SecretKey& key);

// Signs the executable at path in place, replacing a trailer it already
// carries. The new file is written beside it and renamed over it, so a
// running copy of the program is not disturbed and a failure leaves the
// original untouched. Throws SignatureError.
void sign(const std::string& path, const SecretKey& key, const std::string& identifier);

}  // namespace vellora::signature
