// The key that signs metadata records, as the store sees it: sign, and the public key in the
// overlay's 74-byte form. Verification needs only the 64-byte key carried in a record.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::metadata {

inline constexpr std::string_view OVERLAY_KEY_PREFIX = "LibNaCLPK:";
inline constexpr std::size_t OVERLAY_KEY_SIZE = 74;
inline constexpr std::size_t RECORD_KEY_SIZE = 64;  // the overlay key without its prefix
inline constexpr std::size_t SIGNATURE_SIZE = 64;

class MetadataKey {
 public:
  virtual ~MetadataKey() = default;
  // "LibNaCLPK:" + Curve25519 public key + Ed25519 verification key (74 bytes).
  virtual std::string public_key_bin() const = 0;
  // A 64-byte Ed25519 signature of `message`.
  virtual std::string sign(std::string_view message) const = 0;

  // The 64-byte key that records carry.
  std::string record_public_key() const { return public_key_bin().substr(OVERLAY_KEY_PREFIX.size()); }
};

// A libsodium key pair held in memory: fresh keys of the GUI test mode's sample channels, and
// the tests' keys.
class SodiumMetadataKey : public MetadataKey {
 public:
  static std::unique_ptr<SodiumMetadataKey> generate();
  // From the overlay's 64-byte private form: Curve25519 secret key, then the Ed25519 seed.
  static std::unique_ptr<SodiumMetadataKey> from_private_bytes(std::string_view bytes);
  ~SodiumMetadataKey() override;

  std::string public_key_bin() const override { return public_bin_; }
  std::string sign(std::string_view message) const override;
  std::string private_bytes() const;

 private:
  SodiumMetadataKey() = default;
  std::string curve_secret_;
  std::string ed_secret_;  // libsodium's 64-byte signing key (seed + public key)
  std::string public_bin_;
};

// True when `signature` signs `message` with the 64-byte record key `public_key`.
bool verify_record_signature(std::string_view public_key, std::string_view message, std::string_view signature);

// The smallest index in [0, count) for which `check` fails, or `count` when every one holds.
// Runs the checks on the calling thread and a small pool of verification threads together
// (received records arrive by the thousand and one Ed25519 check takes ~70 us); `check` must
// be safe to call from several threads at once.
std::size_t first_failing(std::size_t count, const std::function<bool(std::size_t)>& check);

}  // namespace corvane::metadata
