// One bandwidth transaction: for an ordered pair of peers, the running total of bytes party A
// consumed from party B, signed by A and countersigned by B. Its 300-byte encoding is both
// what is signed and the body of the transaction messages of the tunnel and bandwidth
// communities.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vorn/crypto/keys.hpp"
#include "vorn/serialization/serializer.hpp"

namespace corvane::bandwidth {

// The marker of a missing signature: 64 ASCII zeros, not zero bytes.
inline const std::string EMPTY_SIGNATURE(vorn::SIGNATURE_SIZE, '0');

// The largest amount the ledger keeps: sums and balances are signed 64-bit numbers.
inline constexpr std::uint64_t MAX_AMOUNT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// a + b, held at MAX_AMOUNT.
std::uint64_t add_clamped(std::uint64_t a, std::uint64_t b);
// a * b, held at MAX_AMOUNT.
std::uint64_t multiply_clamped(std::uint64_t a, std::uint64_t b);

// 16 hex digits of a public key, enough to tell keys apart in log lines.
std::string short_key(std::string_view public_key_bin);

// Milliseconds since the Unix epoch.
std::uint64_t now_milliseconds();

struct BandwidthTransactionData {
  // Sequence number, two keys, two signatures, amount, timestamp and a 4-byte request ID.
  static constexpr std::size_t ENCODED_SIZE = 4 + 74 + 74 + 64 + 64 + 8 + 8 + 4;

  std::uint32_t sequence_number = 0;
  std::string public_key_a;  // 74 bytes: the party that consumed (pays)
  std::string public_key_b;  // 74 bytes: the party that provided (is paid)
  std::string signature_a = EMPTY_SIGNATURE;
  std::string signature_b = EMPTY_SIGNATURE;
  std::uint64_t amount = 0;     // bytes A consumed from B over all transactions of the pair
  std::uint64_t timestamp = 0;  // milliseconds since the epoch

  // The transaction's own fields, in wire order; messages add their trailing fields.
  template <typename F>
  void fields(F& f) {
    f(vorn::Format::I, sequence_number);
    f(vorn::Format::S74, public_key_a);
    f(vorn::Format::S74, public_key_b);
    f(vorn::Format::S64, signature_a);
    f(vorn::Format::S64, signature_b);
    f(vorn::Format::Q, amount);
    f(vorn::Format::Q, timestamp);
  }

  // The encoding with request ID 0; a signature whose flag is false is replaced by the marker.
  std::string pack(bool with_signature_a = true, bool with_signature_b = true) const;
  // As A: signs the encoding without signatures. As B: signs it with A's signature present.
  void sign(const vorn::PrivateKey& key, bool as_a);
  // A's signature present and verifying, B's verifying when present, a sequence number of at
  // least 1, keys that parse, and an amount the ledger can add up.
  bool is_valid() const;
  bool has_signature_a() const { return signature_a != EMPTY_SIGNATURE; }
  bool has_signature_b() const { return signature_b != EMPTY_SIGNATURE; }

  // "BandwidthTransaction(A 6a7b..., B 1c2d..., seq 3, amount 8000)" for log lines.
  std::string to_string() const;

  bool operator==(const BandwidthTransactionData&) const = default;
};

}  // namespace corvane::bandwidth
