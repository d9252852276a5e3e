// Hop handshakes, layer encryption (ChaCha20-Poly1305, IETF variant) and sealed boxes, all
// from libsodium.
#include "vorn/tunnel/tunnel_crypto.hpp"

#include <sodium.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "vorn/crypto/keys.hpp"

namespace vorn {

namespace {

// These asserts tie the kit's layer and handshake sizes to libsodium's constants, so a mismatch
// stops the build instead of corrupting keys or tags at run time.
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == LAYER_KEY_SIZE);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == LAYER_TAG_SIZE);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
static_assert(crypto_scalarmult_BYTES == HANDSHAKE_KEY_SIZE);
static_assert(crypto_kdf_KEYBYTES == 32);

// Both labels are hashed into every handshake, so they keep these hashes apart from other uses of
// the same inputs; changing either changes every derived key, and two nodes would then fail each
// other's authenticator check.
constexpr char HANDSHAKE_LABEL[] = "vorn circuit handshake v1";
constexpr char AUTH_LABEL[] = "vorn circuit responder";
// crypto_kdf wants exactly crypto_kdf_CONTEXTBYTES context bytes; the extra byte holds the
// string's terminator.
constexpr char KDF_CONTEXT[crypto_kdf_CONTEXTBYTES + 1] = "vorn_hop";
// Distinct subkey ids under the same master and context give three unrelated keys, so the auth key
// reveals nothing about the layer keys.
constexpr std::uint64_t FORWARD_KEY_ID = 1;
constexpr std::uint64_t BACKWARD_KEY_ID = 2;
constexpr std::uint64_t AUTH_KEY_ID = 3;

// Runs sodium_init once per process through a function-local static, whose initialisation C++
// makes thread-safe; if it throws, the static stays uninitialised and the next call tries again.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

const unsigned char* bytes(std::string_view data) { return reinterpret_cast<const unsigned char*>(data.data()); }

// Builds a 96-bit IETF nonce: four zero bytes, then the counter big-endian, e.g. counter 1 gives
// eleven zero bytes and a final 0x01; decrypt reads the counter back in the same order.
void nonce_for(std::uint64_t counter, unsigned char nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
}

// Clears a buffer of secrets when it goes out of scope.
template <std::size_t N>
struct Secret {
  // Zero-initialised, and wiped with sodium_memzero on destruction so the compiler cannot drop the
  // wipe.
  std::array<unsigned char, N> data{};
  ~Secret() { sodium_memzero(data.data(), data.size()); }
  unsigned char* get() { return data.data(); }
};

struct DerivedKeys {
  Secret<32> forward;
  Secret<32> backward;
  Secret<32> auth;
};

// Both Diffie-Hellman results bind the keys: the ephemeral one gives forward secrecy, the
// static one ties them to the responder's identity. The public values fix the transcript.
void derive(const unsigned char* ephemeral_dh, const unsigned char* static_dh, std::string_view responder_static,
            std::string_view initiator_key, std::string_view responder_key, DerivedKeys& out) {
  // The master key is an unkeyed BLAKE2b over label, both DH results and the three public keys;
  // initiator and responder must feed them in exactly this order or their keys differ.
  Secret<32> master;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, master.data.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(HANDSHAKE_LABEL), sizeof HANDSHAKE_LABEL - 1);
  crypto_generichash_update(&state, ephemeral_dh, 32);
  crypto_generichash_update(&state, static_dh, 32);
  crypto_generichash_update(&state, bytes(responder_static), responder_static.size());
  crypto_generichash_update(&state, bytes(initiator_key), initiator_key.size());
  crypto_generichash_update(&state, bytes(responder_key), responder_key.size());
  crypto_generichash_final(&state, master.get(), master.data.size());
  // Wipes the hash state, which still holds the DH secrets it absorbed.
  sodium_memzero(&state, sizeof state);
  // Forward, backward and auth keys all come from the one master; the master itself is wiped when
  // it leaves scope.
  crypto_kdf_derive_from_key(out.forward.get(), 32, FORWARD_KEY_ID, KDF_CONTEXT, master.get());
  crypto_kdf_derive_from_key(out.backward.get(), 32, BACKWARD_KEY_ID, KDF_CONTEXT, master.get());
  crypto_kdf_derive_from_key(out.auth.get(), 32, AUTH_KEY_ID, KDF_CONTEXT, master.get());
}

void authenticator(const unsigned char* auth_key, std::string_view responder_static, std::string_view initiator_key,
                   std::string_view responder_key, unsigned char out[32]) {
  crypto_generichash_state state;
  // Keyed BLAKE2b under the auth key over the transcript; only a responder that could compute
  // static_dh, i.e. holds its identity secret, can produce the matching value.
  crypto_generichash_init(&state, auth_key, 32, 32);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(AUTH_LABEL), sizeof AUTH_LABEL - 1);
  crypto_generichash_update(&state, bytes(responder_static), responder_static.size());
  crypto_generichash_update(&state, bytes(initiator_key), initiator_key.size());
  crypto_generichash_update(&state, bytes(responder_key), responder_key.size());
  crypto_generichash_final(&state, out, 32);
  sodium_memzero(&state, sizeof state);
}

// Only the two layer keys leave; the auth key is dropped and all three are wiped when the caller's
// DerivedKeys goes out of scope.
HopKeys hop_keys(DerivedKeys& derived) {
  HopKeys keys;
  keys.forward = LayerKey(std::string_view(reinterpret_cast<const char*>(derived.forward.get()), 32));
  keys.backward = LayerKey(std::string_view(reinterpret_cast<const char*>(derived.backward.get()), 32));
  return keys;
}

}  // namespace

// ---- replay window

bool ReplayWindow::fresh(std::uint64_t counter) const {
  // Counter 0 is never fresh. Anything above highest_ is fresh; anything WINDOW or more below it
  // is too old; in between, the bit at counter % WINDOW says whether it was already seen.
  if (counter == 0) return false;
  if (counter > highest_) return true;
  if (highest_ - counter >= WINDOW) return false;
  return !seen_[counter % WINDOW];
}

void ReplayWindow::accept(std::uint64_t counter) {
  // Moving the top forward clears the bits of the skipped counters, since those slots still hold
  // bits from counters WINDOW lower; a jump of WINDOW or more clears them all. E.g. highest_ 10
  // and counter 13 clears slots 11 and 12, then sets 13.
  if (counter > highest_) {
    if (counter - highest_ >= WINDOW) {
      seen_.reset();
    } else {
      for (std::uint64_t value = highest_ + 1; value < counter; ++value) seen_.reset(value % WINDOW);
    }
    highest_ = counter;
  }
  seen_.set(counter % WINDOW);
}

// ---- layer keys

LayerKey::LayerKey() = default;

LayerKey::LayerKey(std::string_view key) {
  // A key of any other length throws rather than being padded or cut.
  if (key.size() != LAYER_KEY_SIZE) throw std::invalid_argument("A layer key has 32 bytes");
  std::memcpy(key_.data(), key.data(), key_.size());
}

// Copies key, counter and window, then wipes the source key so only one object holds the secret.
LayerKey::LayerKey(LayerKey&& other) noexcept
    : key_(other.key_), next_counter_(other.next_counter_), window_(other.window_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

LayerKey& LayerKey::operator=(LayerKey&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    next_counter_ = other.next_counter_;
    window_ = other.window_;
    sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

LayerKey::~LayerKey() { sodium_memzero(key_.data(), key_.size()); }

std::string_view LayerKey::key() const { return {reinterpret_cast<const char*>(key_.data()), key_.size()}; }

bool LayerKey::encrypt(unsigned char* data, std::size_t size, unsigned char* counter_out, unsigned char* tag_out,
                       LayerDirection direction) {
  // A counter is used once per key; the key is retired rather than wrap around.
  if (next_counter_ == std::numeric_limits<std::uint64_t>::max()) return false;
  const std::uint64_t counter = next_counter_++;
  unsigned char nonce[12];
  nonce_for(counter, nonce);
  std::memcpy(counter_out, nonce + 4, LAYER_COUNTER_SIZE);
  // The direction byte is the associated data, so a layer sealed in one direction fails
  // authentication when opened as the other under the same key.
  const unsigned char ad = static_cast<unsigned char>(direction);
  // Encrypts in place and writes the tag separately; the caller lays out counter, ciphertext and
  // tag.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(data, tag_out, nullptr, data, size, &ad, 1, nullptr, nonce,
                                                    key_.data());
  return true;
}

bool LayerKey::decrypt(const unsigned char* layer, std::size_t layer_size, unsigned char* out,
                       LayerDirection direction) {
  // A layer is counter, ciphertext, tag; anything shorter than the counter plus tag is rejected
  // outright.
  if (layer_size < LAYER_OVERHEAD) return false;
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < LAYER_COUNTER_SIZE; ++i) counter = (counter << 8) | layer[i];
  // The replay check runs before the cipher; a stale or repeated counter fails without touching
  // `out`.
  if (!window_.fresh(counter)) return false;
  unsigned char nonce[12];
  nonce_for(counter, nonce);
  const std::size_t size = layer_size - LAYER_OVERHEAD;
  const unsigned char* ciphertext = layer + LAYER_COUNTER_SIZE;
  const unsigned char* tag = ciphertext + size;
  const unsigned char ad = static_cast<unsigned char>(direction);
  // When `out` is the ciphertext's address libsodium works in place; any other overlap is not
  // allowed, so shift the ciphertext first.
  if (out != ciphertext && out + size > ciphertext && out < ciphertext + size) {
    std::memmove(out, ciphertext, size);
    std::array<unsigned char, LAYER_TAG_SIZE> tag_copy;
    std::memcpy(tag_copy.data(), tag, LAYER_TAG_SIZE);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, out, size, tag_copy.data(), &ad, 1, nonce,
                                                           key_.data()) != 0) {
      return false;
    }
  } else if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, ciphertext, size, tag, &ad, 1, nonce,
                                                                key_.data()) != 0) {
    return false;
  }
  // The window advances only after the tag has verified, so forged cells with high counters cannot
  // push real ones out of the window.
  window_.accept(counter);
  return true;
}

// ---- handshake

HandshakeState::HandshakeState() {
  ensure_sodium();
  // A fresh random X25519 secret per handshake, with its public value computed at once.
  random_fill(secret_.data(), secret_.size());
  crypto_scalarmult_base(public_.data(), secret_.data());
}

HandshakeState::HandshakeState(HandshakeState&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

HandshakeState& HandshakeState::operator=(HandshakeState&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    sodium_memzero(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

HandshakeState::~HandshakeState() { sodium_memzero(secret_.data(), secret_.size()); }

std::string HandshakeState::public_key() const {
  return std::string(reinterpret_cast<const char*>(public_.data()), public_.size());
}

std::optional<HopKeys> HandshakeState::finish(std::string_view responder_static_key, std::string_view responder_key,
                                              std::string_view auth) const {
  // Every key and the auth value must have exactly the expected size; anything else yields no
  // keys.
  if (responder_static_key.size() != 32 || responder_key.size() != 32 || auth.size() != HANDSHAKE_AUTH_SIZE) {
    return std::nullopt;
  }
  Secret<32> ephemeral_dh;
  Secret<32> static_dh;
  // crypto_scalarmult refuses points of low order (an all-zero result).
  if (crypto_scalarmult(ephemeral_dh.get(), secret_.data(), bytes(responder_key)) != 0) return std::nullopt;
  if (crypto_scalarmult(static_dh.get(), secret_.data(), bytes(responder_static_key)) != 0) return std::nullopt;
  DerivedKeys derived;
  const auto initiator_key = public_key();
  derive(ephemeral_dh.get(), static_dh.get(), responder_static_key, initiator_key, responder_key, derived);
  unsigned char expected[32];
  authenticator(derived.auth.get(), responder_static_key, initiator_key, responder_key, expected);
  // crypto_verify_32 compares in constant time; keys are returned only when the responder proved
  // knowledge of its static secret.
  if (crypto_verify_32(expected, bytes(auth)) != 0) return std::nullopt;
  return hop_keys(derived);
}

std::optional<HandshakeResponse> handshake_respond(const PrivateKey& identity, std::string_view initiator_key) {
  ensure_sodium();
  if (initiator_key.size() != HANDSHAKE_KEY_SIZE) return std::nullopt;
  // The responder makes a new ephemeral key for every create, so each hop's keys differ even for
  // the same initiator key.
  Secret<32> ephemeral_secret;
  random_fill(ephemeral_secret.get(), 32);
  unsigned char ephemeral_public[32];
  crypto_scalarmult_base(ephemeral_public, ephemeral_secret.get());
  Secret<32> ephemeral_dh;
  Secret<32> static_dh;
  const auto identity_secret = identity.encryption_secret();
  if (crypto_scalarmult(ephemeral_dh.get(), ephemeral_secret.get(), bytes(initiator_key)) != 0) return std::nullopt;
  // The static DH uses the identity's encryption secret, matching the static key the initiator
  // hashes in as responder_static.
  if (crypto_scalarmult(static_dh.get(), bytes(identity_secret), bytes(initiator_key)) != 0) return std::nullopt;
  const auto static_key = identity.pub().encryption_key();
  const std::string responder_key(reinterpret_cast<const char*>(ephemeral_public), 32);
  DerivedKeys derived;
  derive(ephemeral_dh.get(), static_dh.get(), static_key, initiator_key, responder_key, derived);
  HandshakeResponse response;
  // The response carries the responder's ephemeral public key, its 32-byte authenticator and the
  // keys this side keeps.
  response.public_key = responder_key;
  response.auth.resize(32);
  authenticator(derived.auth.get(), static_key, initiator_key, responder_key,
                reinterpret_cast<unsigned char*>(response.auth.data()));
  response.keys = hop_keys(derived);
  return response;
}

// ---- sealed boxes

std::string seal_to(std::string_view recipient, std::string_view plaintext) {
  ensure_sodium();
  // A wrong-sized recipient key, or any libsodium failure below, yields an empty string rather
  // than an error.
  if (recipient.size() != crypto_box_PUBLICKEYBYTES) return {};
  // libsodium's sealed-box format (ephemeral public key, then a box under the nonce
  // BLAKE2b(ephemeral key || recipient)), built here so that the ephemeral key comes from the
  // kit's random source like every other key.
  Secret<crypto_box_SECRETKEYBYTES> ephemeral_secret;
  random_fill(ephemeral_secret.get(), crypto_box_SECRETKEYBYTES);
  // Output size is plaintext plus crypto_box_SEALBYTES: the ephemeral public key first, then the
  // box with its MAC.
  std::string sealed(plaintext.size() + crypto_box_SEALBYTES, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (crypto_scalarmult_base(out, ephemeral_secret.get()) != 0) return {};
  unsigned char nonce[crypto_box_NONCEBYTES];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof nonce);
  crypto_generichash_update(&state, out, crypto_box_PUBLICKEYBYTES);
  crypto_generichash_update(&state, bytes(recipient), crypto_box_PUBLICKEYBYTES);
  // The nonce is BLAKE2b of ephemeral key then recipient key, the derivation crypto_box_seal_open
  // recomputes, so open_sealed can read these boxes.
  crypto_generichash_final(&state, nonce, sizeof nonce);
  if (crypto_box_easy(out + crypto_box_PUBLICKEYBYTES, bytes(plaintext), plaintext.size(), nonce, bytes(recipient),
                      ephemeral_secret.get()) != 0) {
    return {};
  }
  return sealed;
}

std::optional<std::string> open_sealed(const PrivateKey& key, std::string_view sealed) {
  ensure_sodium();
  // Input shorter than the sealed-box overhead cannot hold a box and is refused before allocating.
  if (sealed.size() < crypto_box_SEALBYTES) return std::nullopt;
  std::string plaintext(sealed.size() - crypto_box_SEALBYTES, '\0');
  // Opening needs both halves of the identity's encryption key pair; a wrong key or any altered
  // byte fails the MAC and yields nothing.
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plaintext.data()), bytes(sealed), sealed.size(),
                           bytes(key.pub().encryption_key()), bytes(key.encryption_secret())) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

std::string random_bytes(std::size_t size) {
  ensure_sodium();
  std::string out(size, '\0');
  // Filled from the kit's random source after libsodium is initialised.
  random_fill(out.data(), out.size());
  return out;
}

}  // namespace vorn
