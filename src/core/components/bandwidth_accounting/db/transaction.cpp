// Encoding, signing and checking of bandwidth transactions.
#include "core/components/bandwidth_accounting/db/transaction.hpp"

#include <chrono>

namespace corvane::bandwidth {

// Holds the sum at MAX_AMOUNT without ever forming a + b above it. With a = MAX_AMOUNT - 5, b = 5
// gives MAX_AMOUNT and b = 4 gives MAX_AMOUNT - 1. An a already at or above the cap returns the
// cap.
std::uint64_t add_clamped(std::uint64_t a, std::uint64_t b) {
  if (a >= MAX_AMOUNT || b >= MAX_AMOUNT - a) return MAX_AMOUNT;
  return a + b;
}

// A zero factor returns 0 first, which also keeps MAX_AMOUNT / b from dividing by zero. With a =
// 2^62 and b = 2, a exceeds MAX_AMOUNT / 2 = 2^62 - 1, so the result is MAX_AMOUNT.
std::uint64_t multiply_clamped(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a > MAX_AMOUNT / b) return MAX_AMOUNT;
  return a * b;
}

std::uint64_t now_milliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string BandwidthTransactionData::pack(bool with_signature_a, bool with_signature_b) const {
  // Works on a copy so that this const method can blank the signatures without touching the stored
  // ones.
  BandwidthTransactionData copy = *this;
  if (!with_signature_a) copy.signature_a = EMPTY_SIGNATURE;
  if (!with_signature_b) copy.signature_b = EMPTY_SIGNATURE;
  vorn::Writer writer;
  vorn::PackFields fields(writer);
  copy.fields(fields);
  writer.u32(0);  // the request ID is not part of what is signed
  return writer.take();
}

void BandwidthTransactionData::sign(const vorn::PrivateKey& key, bool as_a) {
  if (as_a) {
    // B's signed bytes include A's signature, so A must sign first. A B signature made before A
    // signs stops verifying once signature_a is set.
    signature_a = key.signature(pack(false, false));
  } else {
    signature_b = key.signature(pack(true, false));
  }
}

bool BandwidthTransactionData::is_valid() const {
  if (sequence_number < 1 || amount > MAX_AMOUNT) return false;
  // The marker has the signature size, so an unsigned B slot passes this check; the next line is
  // what rules out an unsigned A.
  if (signature_a.size() != vorn::SIGNATURE_SIZE || signature_b.size() != vorn::SIGNATURE_SIZE) return false;
  if (!has_signature_a()) return false;
  const auto key_a = vorn::PublicKey::try_from_bin(public_key_a);
  const auto key_b = vorn::PublicKey::try_from_bin(public_key_b);
  if (!key_a || !key_b) return false;
  if (!key_a->verify(signature_a, pack(false, false))) return false;
  if (has_signature_b() && !key_b->verify(signature_b, pack(true, false))) return false;
  return true;
}

std::string short_key(std::string_view public_key_bin) {
  // The key material after the "LibNaCLPK:" prefix tells keys apart.
  const auto start = public_key_bin.size() > vorn::PUBLIC_KEY_PREFIX.size() ? vorn::PUBLIC_KEY_PREFIX.size() : 0;
  // A key no longer than the prefix is read from its start. substr takes at most 8 bytes, so a
  // shorter key gives fewer than 16 digits.
  return vorn::to_hex(public_key_bin.substr(start, 8));
}

std::string BandwidthTransactionData::to_string() const {
  return "BandwidthTransaction(A " + short_key(public_key_a) + "..., B " + short_key(public_key_b) + "..., seq " +
         std::to_string(sequence_number) + ", amount " + std::to_string(amount) + ")";
}

}  // namespace corvane::bandwidth
