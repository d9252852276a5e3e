// libsodium keys for metadata records.
#include "core/components/metadata_store/db/signing.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvane::metadata {
namespace {

// sodium_init runs once, guarded by static initialisation. Its result is kept, so a failed start
// throws on every later call, not only the first.
void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// One helper per hardware thread beside the caller, and at least one. 8 threads give 7 helpers; an
// unknown count, reported as 0, gives 1.
std::size_t helper_count() { return std::max(2u, std::thread::hardware_concurrency()) - 1; }

// Helpers of first_failing: one per core beside the caller. Never destroyed, so no exit path
// waits for it.
boost::asio::thread_pool& verification_pool() {
  static auto* pool = new boost::asio::thread_pool(helper_count());
  return *pool;
}

constexpr std::size_t SLICE = 16;          // checks taken at a time
constexpr std::size_t PARALLEL_FROM = 64;  // fewer are checked on the caller alone

// The checks of one call, shared by the caller and the helpers it wakes. Indices are taken in
// slices; the caller waits only for slices a helper took, so a busy pool never stalls it.
struct CheckRun {
  std::size_t count;
  const std::function<bool(std::size_t)>* check;
  std::atomic<std::size_t> next{0};
  // Starts at count, meaning no failure yet, and only ever decreases.
  std::atomic<std::size_t> first_failure;
  std::mutex mutex;
  std::condition_variable finished;
  // Guarded by mutex. Skipped indices are counted too, so done reaches count once every slice is
  // handled.
  std::size_t done = 0;

  CheckRun(std::size_t n, const std::function<bool(std::size_t)>* c) : count(n), check(c), first_failure(n) {}

  // Claims slices with fetch_add until the counter passes count. A helper that starts after every
  // slice is taken returns at once without calling check.
  void work() {
    for (;;) {
      const auto start = next.fetch_add(SLICE);
      if (start >= count) return;
      const auto end = std::min(count, start + SLICE);
      for (auto i = start; i < end; ++i) {
        if (i > first_failure.load(std::memory_order_relaxed)) break;  // a smaller one failed already
        if (!(*check)(i)) {
          // The compare-exchange loop lowers first_failure to i only while i is smaller. With
          // failures at 70 and 40 found in either order, the result is 40.
          auto seen = first_failure.load();
          while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
          }
          break;
        }
      }
      // The count is updated under the mutex, so the waiting caller cannot miss the notification
      // between testing its predicate and starting to wait.
      std::lock_guard lock(mutex);
      done += end - start;
      if (done == count) finished.notify_all();
    }
  }
};

}  // namespace

// Returns the smallest index whose check is false, or count when all pass. Below PARALLEL_FROM the
// caller checks in order and stops at the first failure. Otherwise helpers and the caller share
// slices. The smallest failure is still found, since an index is skipped only when a smaller one
// has already failed.
std::size_t first_failing(std::size_t count, const std::function<bool(std::size_t)>& check) {
  if (count < PARALLEL_FROM) {
    for (std::size_t i = 0; i < count; ++i)
      if (!check(i)) return i;
    return count;
  }
  // The run is shared-owned, so helpers that start late still touch live state after the caller
  // has returned.
  auto run = std::make_shared<CheckRun>(count, &check);
  for (std::size_t h = 0; h < helper_count(); ++h)
    boost::asio::post(verification_pool(), [run] { run->work(); });
  run->work();
  std::unique_lock lock(run->mutex);
  run->finished.wait(lock, [&] { return run->done == run->count; });
  return run->first_failure.load();
}

// The random bytes are the private form that from_private_bytes takes: the Curve25519 secret, then
// the Ed25519 seed.
std::unique_ptr<SodiumMetadataKey> SodiumMetadataKey::generate() {
  ensure_sodium();
  std::string bytes(crypto_box_SECRETKEYBYTES + crypto_sign_SEEDBYTES, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return from_private_bytes(bytes);
}

// Derives the Curve25519 public key from the first crypto_box_SECRETKEYBYTES bytes and an Ed25519
// key pair from the rest as seed. The public form is the prefix, the Curve25519 public key, then
// the Ed25519 public key.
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

// Secrets are wiped before their memory is released.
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

// libsodium's Ed25519 secret key begins with its seed, so this returns the same bytes
// from_private_bytes took.
std::string SodiumMetadataKey::private_bytes() const { return curve_secret_ + ed_secret_.substr(0, crypto_sign_SEEDBYTES); }

// Wrong sizes return false instead of throwing. The record key's bytes after its Curve25519 half
// are the Ed25519 verification key.
bool verify_record_signature(std::string_view public_key, std::string_view message, std::string_view signature) {
  ensure_sodium();
  if (public_key.size() != RECORD_KEY_SIZE || signature.size() != SIGNATURE_SIZE) return false;
  const auto verification_key = public_key.substr(crypto_box_PUBLICKEYBYTES);
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(verification_key.data())) == 0;
}

}  // namespace corvane::metadata
