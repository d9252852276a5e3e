// Key files in the state directory.
#include "core/components/key/key_component.hpp"

#include "common/files.hpp"
#include "core/config/corvane_config.hpp"

namespace corvane {

KeyComponent::KeyComponent() : Component("KeyComponent") {}

vorn::PrivateKey KeyComponent::load_or_create(const std::filesystem::path& private_path,
                                              const std::optional<std::filesystem::path>& public_path) {
  auto logger = common::get_logger("KeyComponent");
  // An existing private key file is read and kept; a new pair is created only when that file is
  // absent.
  if (std::filesystem::exists(private_path)) {
    auto key = vorn::read_private_key_file(private_path);
    // A missing public key file is written again from the loaded key, leaving an existing one as
    // it is.
    if (public_path && !std::filesystem::exists(*public_path)) {
      common::write_file_atomically(*public_path, key.pub().encryption_key(), true);
    }
    return key;
  }
  logger->info("Creating a new key pair in {}", private_path.string());
  auto key = vorn::PrivateKey::generate();
  // Parent directories are created first, so a fresh state directory also works.
  if (private_path.has_parent_path()) std::filesystem::create_directories(private_path.parent_path());
  common::write_file_atomically(private_path, key.key_to_bin(), true);
  if (public_path) common::write_file_atomically(*public_path, key.pub().encryption_key(), true);
  return key;
}

common::awaitable<void> KeyComponent::run() {
  co_await Component::run();
  const auto& config = session().config();
  const auto& settings = config.wickmere;
  const auto& state_dir = config.state_dir();
  // The testnet setting picks which key file holds the primary identity; both choices share one
  // public key file name.
  const auto primary_name = config.general.testnet ? settings.testnet_keypair_filename : settings.ec_keypair_filename;
  primary_key = load_or_create(state_dir / primary_name, state_dir / settings.ec_keypair_pubfilename);
  // The secondary key is given no public path, so it gets no public key file.
  secondary_key = load_or_create(state_dir / settings.secondary_key_filename);
  logger_->info("Member ID {}", vorn::to_hex(primary_key->key_to_hash()));
}

}  // namespace corvane
