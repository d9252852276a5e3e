// Loads or creates the peer's key pairs: the primary key (its identity in every community)
// and the secondary key (signs knowledge statements).
#pragma once

#include <filesystem>
#include <optional>

#include "core/components/component.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane {

class KeyComponent : public Component {
 public:
  KeyComponent();

  // Reads the 64-byte private key file, or creates a new key pair and writes its private form
  // (and, when `public_path` is given, the 32-byte public key file), owner-only and
  // atomically. A private key file of another size raises vorn::KeyError: the start stops
  // rather than silently replacing the identity.
  static vorn::PrivateKey load_or_create(const std::filesystem::path& private_path,
                                         const std::optional<std::filesystem::path>& public_path = std::nullopt);

  std::optional<vorn::PrivateKey> primary_key;
  std::optional<vorn::PrivateKey> secondary_key;

 protected:
  common::awaitable<void> run() override;
};

}  // namespace corvane
