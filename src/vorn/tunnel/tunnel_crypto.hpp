// Cryptography of circuits: the hop handshake (ephemeral X25519 keys, the responder
// authenticated by its static key), one AEAD layer per hop with counters that never repeat and
// replay windows, and the sealed boxes that carry hidden-service introductions.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

class PrivateKey;

inline constexpr std::size_t HANDSHAKE_KEY_SIZE = 32;  // an X25519 public key
inline constexpr std::size_t HANDSHAKE_AUTH_SIZE = 32;
inline constexpr std::size_t LAYER_KEY_SIZE = 32;
inline constexpr std::size_t LAYER_COUNTER_SIZE = 8;
inline constexpr std::size_t LAYER_TAG_SIZE = 16;
// Bytes one layer adds around its plaintext: the counter in front, the tag behind.
inline constexpr std::size_t LAYER_OVERHEAD = LAYER_COUNTER_SIZE + LAYER_TAG_SIZE;

// Which way a layer travels: away from the circuit's initiator, or back towards it. The
// direction is bound into every layer, so a cell cannot be turned around.
enum class LayerDirection : std::uint8_t { forward = 0, backward = 1 };

// Counters of one layer key that a receiver has accepted: the highest one and a window of
// WINDOW below it. Older counters and repeats are refused.
class ReplayWindow {
 public:
  static constexpr std::uint64_t WINDOW = 1024;
  // True when `counter` was neither seen nor is too old (0 is never valid).
  bool fresh(std::uint64_t counter) const;
  // Records `counter` as seen; call only after the layer authenticated.
  void accept(std::uint64_t counter);
  std::uint64_t highest() const { return highest_; }

 private:
  std::uint64_t highest_ = 0;
  std::bitset<WINDOW> seen_;
};

// One direction of one hop: the key, the sender's counter and the receiver's replay window.
class LayerKey {
 public:
  LayerKey();
  explicit LayerKey(std::string_view key);
  LayerKey(const LayerKey&) = delete;
  LayerKey& operator=(const LayerKey&) = delete;
  LayerKey(LayerKey&&) noexcept;
  LayerKey& operator=(LayerKey&&) noexcept;
  ~LayerKey();

  // Encrypts `size` bytes at `data` in place, writes the counter used to `counter_out` (8
  // bytes) and the tag to `tag_out` (16 bytes). False when the counter space is used up.
  bool encrypt(unsigned char* data, std::size_t size, unsigned char* counter_out, unsigned char* tag_out,
               LayerDirection direction);
  // Authenticates and decrypts one layer (counter, ciphertext, tag: `layer_size` bytes) into
  // `out` (layer_size - LAYER_OVERHEAD bytes; may be the ciphertext's own address). False, with
  // nothing accepted, when the layer is short, replayed, too old or forged.
  bool decrypt(const unsigned char* layer, std::size_t layer_size, unsigned char* out, LayerDirection direction);

  std::uint64_t next_counter() const { return next_counter_; }
  const ReplayWindow& window() const { return window_; }
  // The raw key, for tests that show what a node can and cannot read.
  std::string_view key() const;

 private:
  std::array<unsigned char, LAYER_KEY_SIZE> key_{};
  std::uint64_t next_counter_ = 1;
  ReplayWindow window_;
};

// The two layer keys a hop shares with the circuit's initiator.
struct HopKeys {
  LayerKey forward;   // initiator -> hop
  LayerKey backward;  // hop -> initiator
};

// The initiator's half of a handshake in progress: its ephemeral key pair.
class HandshakeState {
 public:
  // A fresh ephemeral key pair.
  HandshakeState();
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;
  ~HandshakeState();

  // The ephemeral public key sent to the responder (32 bytes).
  std::string public_key() const;

  // Checks the responder's answer against its static X25519 key (32 bytes) and derives the
  // hop's keys. Nothing when the answer is malformed or the authenticator does not match,
  // i.e. when the answer does not come from the holder of that static key.
  std::optional<HopKeys> finish(std::string_view responder_static_key, std::string_view responder_key,
                                std::string_view auth) const;

 private:
  std::array<unsigned char, 32> secret_{};
  std::array<unsigned char, 32> public_{};
};

// The responder's side: its ephemeral public key, the authenticator and the derived keys.
struct HandshakeResponse {
  std::string public_key;  // 32 bytes
  std::string auth;        // 32 bytes
  HopKeys keys;
};

// Answers an initiator's ephemeral key (32 bytes) with the responder's static key `identity`.
// Nothing when the initiator's key is malformed or of low order.
std::optional<HandshakeResponse> handshake_respond(const PrivateKey& identity, std::string_view initiator_key);

// Encrypts `plaintext` so that only the holder of the X25519 key `recipient` (32 bytes) can
// read it; the sender stays anonymous. Empty on a malformed key.
std::string seal_to(std::string_view recipient, std::string_view plaintext);
// Opens a sealed box with `key`; nothing when it was not sealed to that key or was altered.
std::optional<std::string> open_sealed(const PrivateKey& key, std::string_view sealed);

// Cryptographically random bytes.
std::string random_bytes(std::size_t size);

}  // namespace vorn
