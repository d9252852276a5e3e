// libsodium keys for metadata records.
#include "core/components/metadata_store/db/signing.hpp"

#include <sodium.h>

#include <stdexcept>

namespace corvane::metadata {
namespace {

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot be initialised");
}

}  // namespace

std::unique_ptr<SodiumMetadataKey> SodiumMetadataKey::generate() {
  ensure_sodium();
  std::string bytes(crypto_box_SECRETKEYBYTES + crypto_sign_SEEDBYTES, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return from_private_bytes(bytes);
}

std::unique_ptr<SodiumMetadataKey> SodiumMetadataKey::from_private_bytes(std::string_view bytes) {
  ensure_sodium();
  if (bytes.size() != crypto_box_SECRETKEYBYTES + crypto_sign_SEEDBYTES)
    throw std::invalid_argument("A private key has 64 bytes");
  std::unique_ptr<SodiumMetadataKey> key(new SodiumMetadataKey());
  key->curve_secret_.assign(bytes.substr(0, crypto_box_SECRETKEYBYTES));
  std::string curve_public(crypto_box_PUBLICKEYBYTES, '\0');
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(curve_public.data()),
                         reinterpret_cast<const unsigned char*>(key->curve_secret_.data()));
  std::string ed_public(crypto_sign_PUBLICKEYBYTES, '\0');
  key->ed_secret_.assign(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(ed_public.data()),
                           reinterpret_cast<unsigned char*>(key->ed_secret_.data()),
                           reinterpret_cast<const unsigned char*>(bytes.data() + crypto_box_SECRETKEYBYTES));
  key->public_bin_ = std::string(OVERLAY_KEY_PREFIX) + curve_public + ed_public;
  return key;
}

SodiumMetadataKey::~SodiumMetadataKey() {
  sodium_memzero(curve_secret_.data(), curve_secret_.size());
  sodium_memzero(ed_secret_.data(), ed_secret_.size());
}

std::string SodiumMetadataKey::sign(std::string_view message) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(ed_secret_.data()));
  return signature;
}

std::string SodiumMetadataKey::private_bytes() const { return curve_secret_ + ed_secret_.substr(0, crypto_sign_SEEDBYTES); }

bool verify_record_signature(std::string_view public_key, std::string_view message, std::string_view signature) {
  ensure_sodium();
  if (public_key.size() != RECORD_KEY_SIZE || signature.size() != SIGNATURE_SIZE) return false;
  const auto verification_key = public_key.substr(crypto_box_PUBLICKEYBYTES);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(verification_key.data())) == 0;
}

}  // namespace corvane::metadata
