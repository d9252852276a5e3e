// libsodium key pairs, signatures and member IDs.
#include "vorn/crypto/keys.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "common/files.hpp"

namespace vorn {
namespace {

// Wraps libsodium and OpenSSL SHA-1 for keys, signatures, member IDs and randomness. A member ID
// is the SHA-1 of the binary public key. While a SeededRandom object is alive it is installed
// process-wide, and random_fill, secure_random_uint32, secure_random_uniform and therefore
// PrivateKey::generate draw from it instead of libsodium, so seeded runs give the same keys and
// draws. PublicKey parses and checks the prefixed binary form and verifies detached signatures.
// PrivateKey keeps its secret bytes in a heap struct that is zeroed when destroyed.
void ensure_sodium() {
  static const bool ready = [] {
    // If sodium_init fails, the exception leaves the static uninitialised, so the next call tries
    // again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

std::string_view bytes_view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

const unsigned char* as_bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }

}  // namespace

std::string sha1(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(as_bytes(data), data.size(), digest);
  return std::string(bytes_view(digest, sizeof digest));
}

std::string key_to_hash(std::string_view public_key_bin) { return sha1(public_key_bin); }

std::string to_hex(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // The high nibble comes first: byte 0xa7 gives "a7".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // Odd lengths are rejected before any digit is read.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]);
    const int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Both cases are accepted: "4F" and "4f" both give byte 0x4f.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

namespace {
std::atomic<SeededRandom*> seeded_random{nullptr};

std::uint64_t rotate_left(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }
}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
  // splitmix64 spreads the seed over the state of xoshiro256**.
  for (auto& word : state_) {
    seed += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    // Each of the four state words takes the next splitmix64 output of the advancing seed.
    word = z ^ (z >> 31);
  }
  SeededRandom* expected = nullptr;
  // Only one stream can be installed at a time; a second one throws instead of replacing the
  // first.
  if (!seeded_random.compare_exchange_strong(expected, this)) {
    throw std::logic_error("a seeded random stream is already installed");
  }
}

SeededRandom::~SeededRandom() { seeded_random.store(nullptr); }

std::uint64_t SeededRandom::next() {
  // This is the xoshiro256** output, taken before the state advances.
  const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotate_left(state_[3], 45);
  return result;
}

void random_fill(void* out, std::size_t size) {
  if (auto* seeded = seeded_random.load(std::memory_order_relaxed)) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
      const std::uint64_t word = seeded->next();
      // Each draw gives 8 bytes; a 12-byte request uses two draws, 8 bytes and then 4.
      const std::size_t n = std::min<std::size_t>(size, sizeof word);
      std::memcpy(bytes, &word, n);
      bytes += n;
      size -= n;
    }
    return;
  }
  ensure_sodium();
  randombytes_buf(out, size);
}

std::uint32_t secure_random_uint32() {
  if (seeded_random.load(std::memory_order_relaxed)) {
    std::uint32_t value;
    random_fill(&value, sizeof value);
    return value;
  }
  ensure_sodium();
  return randombytes_random();
}

std::uint32_t secure_random_uniform(std::uint32_t upper_bound) {
  if (upper_bound == 0) return 0;
  if (seeded_random.load(std::memory_order_relaxed)) {
    // Rejection keeps the draw uniform, as libsodium's does.
    const std::uint32_t floor = static_cast<std::uint32_t>(-upper_bound) % upper_bound;
    std::uint32_t value;
    do {
      value = secure_random_uint32();
    } while (value < floor);
    return value % upper_bound;
  }
  ensure_sodium();
  return randombytes_uniform(upper_bound);
}

// ---- PublicKey

PublicKey::PublicKey(std::string bin) : bin_(std::move(bin)), hash_(sha1(bin_)) {}

std::optional<PublicKey> PublicKey::try_from_bin(std::string_view bin) {
  if (bin.size() != PUBLIC_KEY_SIZE || bin.substr(0, PUBLIC_KEY_PREFIX.size()) != PUBLIC_KEY_PREFIX) {
    return std::nullopt;
  }
  return PublicKey(std::string(bin));
}

PublicKey PublicKey::from_bin(std::string_view bin) {
  auto key = try_from_bin(bin);
  if (!key) throw KeyError("Not a public key: expected 74 bytes starting with LibNaCLPK:");
  return std::move(*key);
}

std::string_view PublicKey::encryption_key() const {
  return std::string_view(bin_).substr(PUBLIC_KEY_PREFIX.size(), CURVE_PUBLIC_KEY_SIZE);
}

std::string_view PublicKey::verification_key() const {
  return std::string_view(bin_).substr(PUBLIC_KEY_PREFIX.size() + CURVE_PUBLIC_KEY_SIZE, crypto_sign_PUBLICKEYBYTES);
}

bool PublicKey::verify(std::string_view signature, std::string_view message) const {
  ensure_sodium();
  // A signature of the wrong length is rejected without calling libsodium.
  if (signature.size() != SIGNATURE_SIZE) return false;
  return crypto_sign_verify_detached(as_bytes(signature), as_bytes(message), message.size(),
                                     as_bytes(verification_key())) == 0;
}

// ---- PrivateKey

struct PrivateKey::Secret {
  unsigned char curve_secret[crypto_box_SECRETKEYBYTES];
  unsigned char sign_seed[crypto_sign_SEEDBYTES];
  unsigned char sign_secret[crypto_sign_SECRETKEYBYTES];
  // Zeroes every secret field whenever a key or one of its copies is destroyed.
  ~Secret() { sodium_memzero(this, sizeof *this); }
};

PrivateKey::PrivateKey() : secret_(std::make_unique<Secret>()) {}
PrivateKey::~PrivateKey() = default;
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
// Copies get their own Secret, so each copy zeroes its own bytes.
PrivateKey::PrivateKey(const PrivateKey& other)
    : secret_(std::make_unique<Secret>(*other.secret_)), public_key_(other.public_key_) {}
PrivateKey& PrivateKey::operator=(const PrivateKey& other) {
  if (this != &other) {
    secret_ = std::make_unique<Secret>(*other.secret_);
    public_key_ = other.public_key_;
  }
  return *this;
}

PrivateKey PrivateKey::from_bin(std::string_view bin) {
  ensure_sodium();
  if (bin.size() != PRIVATE_KEY_SIZE) {
    throw KeyError("A private key has " + std::to_string(PRIVATE_KEY_SIZE) + " bytes, not " +
                   std::to_string(bin.size()));
  }
  PrivateKey key;
  // The binary form is the curve secret followed by the signing seed; key_to_bin writes the same
  // layout, so the two round-trip.
  std::memcpy(key.secret_->curve_secret, bin.data(), crypto_box_SECRETKEYBYTES);
  std::memcpy(key.secret_->sign_seed, bin.data() + crypto_box_SECRETKEYBYTES, crypto_sign_SEEDBYTES);
  unsigned char curve_public[crypto_box_PUBLICKEYBYTES];
  unsigned char sign_public[crypto_sign_PUBLICKEYBYTES];
  crypto_scalarmult_base(curve_public, key.secret_->curve_secret);
  crypto_sign_seed_keypair(sign_public, key.secret_->sign_secret, key.secret_->sign_seed);
  std::string public_bin(PUBLIC_KEY_PREFIX);
  public_bin.append(bytes_view(curve_public, sizeof curve_public));
  public_bin.append(bytes_view(sign_public, sizeof sign_public));
  // The public key is built from the prefix, the curve public key and the signing public key, then
  // parsed through PublicKey::from_bin so it passes the same checks as a received key.
  key.public_key_ = std::make_shared<const PublicKey>(PublicKey::from_bin(public_bin));
  return key;
}

PrivateKey PrivateKey::generate() {
  ensure_sodium();
  std::string bin(PRIVATE_KEY_SIZE, '\0');
  random_fill(bin.data(), bin.size());
  auto key = from_bin(bin);
  // The temporary copy of the secret bytes is zeroed before returning.
  sodium_memzero(bin.data(), bin.size());
  return key;
}

std::string PrivateKey::key_to_bin() const {
  std::string out(bytes_view(secret_->curve_secret, sizeof secret_->curve_secret));
  out.append(bytes_view(secret_->sign_seed, sizeof secret_->sign_seed));
  return out;
}

std::string PrivateKey::signature(std::string_view message) const {
  unsigned char signature[crypto_sign_BYTES];
  // Signs with the full secret key expanded from the seed in from_bin.
  crypto_sign_detached(signature, nullptr, as_bytes(message), message.size(), secret_->sign_secret);
  return std::string(bytes_view(signature, sizeof signature));
}

std::string_view PrivateKey::encryption_secret() const {
  return bytes_view(secret_->curve_secret, sizeof secret_->curve_secret);
}

PrivateKey read_private_key_file(const std::filesystem::path& path) {
  const auto content = common::read_file(path);
  // A file of the wrong size throws, and the message says how to start over with a new identity.
  if (content.size() != PRIVATE_KEY_SIZE) {
    throw KeyError("Key file " + path.string() + " has " + std::to_string(content.size()) + " bytes; a key file has " +
                   std::to_string(PRIVATE_KEY_SIZE) + ". Move the file away to create a new identity.");
  }
  return PrivateKey::from_bin(content);
}

}  // namespace vorn
