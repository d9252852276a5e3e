// Opening and closing the metadata store inside the core's session.
#include "core/components/metadata_store/metadata_store_component.hpp"

#include <filesystem>

#include "common/errors.hpp"
#include "core/components/key/key_component.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/gui_test_data.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "vorn/crypto/keys.hpp"

namespace corvane {

namespace fs = std::filesystem;

// Copy-constructs the given private key onto the heap, so this signer keeps its own key object and
// does not depend on the caller's object staying alive.
OverlayMetadataKey::OverlayMetadataKey(const vorn::PrivateKey& key) : key_(std::make_unique<vorn::PrivateKey>(key)) {}
OverlayMetadataKey::~OverlayMetadataKey() = default;
std::string OverlayMetadataKey::public_key_bin() const { return key_->pub().key_to_bin(); }
std::string OverlayMetadataKey::sign(std::string_view message) const { return key_->signature(message); }

// The returned coroutine first waits for the key component, then wraps its primary key. A missing
// primary key throws, which ends run() before any store is opened.
MetadataStoreComponent::KeyProvider MetadataStoreComponent::key_component_provider() {
  return [](MetadataStoreComponent& self) -> common::awaitable<std::shared_ptr<const metadata::MetadataKey>> {
    auto* keys = co_await self.require_component<KeyComponent>();
    if (!keys->primary_key) throw std::runtime_error("The key component has no primary key");
    co_return std::make_shared<OverlayMetadataKey>(*keys->primary_key);
  };
}

MetadataStoreComponent::MetadataStoreComponent(KeyProvider key_provider)
    : Component("MetadataStoreComponent"), key_provider_(std::move(key_provider)) {}

MetadataStoreComponent::~MetadataStoreComponent() = default;

// The testnet flags are checked before GUI test mode. With both set, the file is
// metadata_testnet.db, and the GUI test wipe in run() then deletes that file.
std::string MetadataStoreComponent::database_file_name(const CorvaneConfig& config) {
  if (config.general.testnet || config.chant.testnet) return "metadata_testnet.db";
  if (config.gui_test_mode) return "metadata_gui_test.db";
  return "metadata.db";
}

// The order matters: the key must be ready before the store is built, because Options carries it
// as my_key. The observer is added only once store_ exists, and test data is generated last, into
// the already opened store.
common::awaitable<void> MetadataStoreComponent::run() {
  co_await Component::run();
  auto key = co_await key_provider_(*this);
  const auto& config = session().config();

  const auto channels_dir = config.get_path_as_absolute(config.chant.channels_dir);
  const auto database_dir = config.state_dir() / "sqlite";
  fs::create_directories(database_dir);
  const auto database_path = fs::absolute(database_dir / database_file_name(config));
  // GUI test mode starts every run from an empty database. Removing the main file may throw, but
  // the -wal and -shm side files go through an error_code, so a missing side file is not an error.
  if (config.gui_test_mode && fs::exists(database_path)) {
    logger_->info("Wiping metadata database in GUI test mode");
    fs::remove(database_path);
    std::error_code ignored;
    fs::remove(fs::path(database_path.string() + "-wal"), ignored);
    fs::remove(fs::path(database_path.string() + "-shm"), ignored);
  }

  metadata::MetadataStore::Options options;
  options.db_path = database_path;
  options.channels_dir = channels_dir;
  options.my_key = std::move(key);
  options.disable_sync = config.gui_test_mode;
  options.notifier = &session().notifier();
  options.tag_processor_version = KNOWLEDGE_RULES_VERSION;
  store_ = std::make_unique<metadata::MetadataStore>(std::move(options));

  // Torrents whose metainfo the user fetched become free-for-all entries.
  session().notifier().add_observer<topics::TorrentMetadataAdded>(
      this, [this](const topics::TorrentMetadataAdded& added) {
        // This check makes a notification a no-op whenever no store is held.
        if (!store_) return;
        try {
          store_->add_ffa_from_dict(added.metadata);
        } catch (const DatabaseIsCorrupted&) {
          common::report_unhandled_error(std::current_exception(), "MetadataStoreComponent.add_ffa_from_dict");
        } catch (const std::exception& error) {
          logger_->warn("Cannot add a free-for-all entry: {}", error.what());
        }
      });

  if (config.gui_test_mode) metadata::generate_gui_test_data(*store_);
}

common::awaitable<void> MetadataStoreComponent::shutdown() {
  co_await Component::shutdown();
  // The observer is removed before the store shuts down, so no new free-for-all entry can reach a
  // store that is closing.
  session().notifier().remove_observer<topics::TorrentMetadataAdded>(this);
  if (store_) store_->shutdown();
}

}  // namespace corvane
