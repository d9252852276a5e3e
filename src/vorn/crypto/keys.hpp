// Key pairs of the overlay: a Curve25519 pair for key exchange and an Ed25519 pair for
// signatures, both from libsodium. Public keys travel as 74 bytes: "LibNaCLPK:", the
// Curve25519 public key, then the Ed25519 verification key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr std::string_view PUBLIC_KEY_PREFIX = "LibNaCLPK:";
inline constexpr std::size_t PUBLIC_KEY_SIZE = 74;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::size_t PRIVATE_KEY_SIZE = 64;  // Curve25519 secret key + Ed25519 seed
inline constexpr std::size_t CURVE_PUBLIC_KEY_SIZE = 32;
inline constexpr std::size_t MEMBER_ID_SIZE = 20;

// A key that cannot be parsed, or a key file that cannot be used.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PublicKey {
 public:
  // Parses the 74-byte form. Throws KeyError on a wrong size or prefix.
  static PublicKey from_bin(std::string_view bin);
  // As from_bin, but nothing on bad input.
  static std::optional<PublicKey> try_from_bin(std::string_view bin);

  // The 74-byte form.
  const std::string& key_to_bin() const { return bin_; }
  // The member ID: SHA-1 of the 74-byte form (20 bytes).
  const std::string& key_to_hash() const { return hash_; }
  // The Curve25519 public key (32 bytes).
  std::string_view encryption_key() const;
  // The Ed25519 verification key (32 bytes).
  std::string_view verification_key() const;
  // True when `signature` (64 bytes) signs `message` with this key.
  bool verify(std::string_view signature, std::string_view message) const;

  bool operator==(const PublicKey& other) const { return bin_ == other.bin_; }

 private:
  PublicKey(std::string bin);
  std::string bin_;
  std::string hash_;
};

class PrivateKey {
 public:
  // A fresh random key pair.
  static PrivateKey generate();
  // From the 64-byte private form (Curve25519 secret key, then the Ed25519 seed). Throws
  // KeyError on a wrong size.
  static PrivateKey from_bin(std::string_view bin);

  PrivateKey(const PrivateKey&);
  PrivateKey& operator=(const PrivateKey&);
  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  // The 64-byte private form.
  std::string key_to_bin() const;
  const PublicKey& pub() const { return *public_key_; }
  const std::string& key_to_hash() const { return public_key_->key_to_hash(); }
  // A 64-byte Ed25519 signature of `message`.
  std::string signature(std::string_view message) const;
  // The Curve25519 secret key (32 bytes), for key exchange.
  std::string_view encryption_secret() const;

 private:
  PrivateKey();
  struct Secret;
  std::unique_ptr<Secret> secret_;
  std::shared_ptr<const PublicKey> public_key_;
};

// SHA-1 of the 74-byte public key form: the member ID.
std::string key_to_hash(std::string_view public_key_bin);
std::string sha1(std::string_view data);
// Lower-case hexadecimal.
std::string to_hex(std::string_view data);
// Nothing when `hex` is not an even-length hexadecimal text.
std::optional<std::string> from_hex(std::string_view hex);
// Cryptographically secure random numbers (or the seeded stream of a SeededRandom while one
// is installed).
std::uint32_t secure_random_uint32();
std::uint32_t secure_random_uniform(std::uint32_t upper_bound);
// Fills `size` bytes at `out`; every random draw of the kit comes from here.
void random_fill(void* out, std::size_t size);

// While installed, the kit's random draws (keys, identifiers, choices of peers) come from a
// stream seeded with `seed` instead of the system: a simulation with the same seed repeats
// itself. Not for real use: keys made meanwhile are predictable. One at a time per process.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed);
  ~SeededRandom();
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;
  std::uint64_t next();

 private:
  std::uint64_t state_[4];
};

// A standard random bit generator over random_fill, for std::shuffle and the like.
struct KitRandomEngine {
  using result_type = std::uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT32_MAX; }
  result_type operator()() { return secure_random_uint32(); }
};

// Reads a 64-byte private key file. Throws KeyError naming the file when its size is wrong,
// std::system_error when it cannot be read.
PrivateKey read_private_key_file(const std::filesystem::path& path);

}  // namespace vorn
