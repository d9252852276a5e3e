// The component that opens the content-metadata store at start and closes it at shutdown.
#pragma once

#include <functional>
#include <memory>

#include "core/components/component.hpp"
#include "core/components/metadata_store/db/signing.hpp"

namespace vorn {
class PrivateKey;
}

namespace corvane {

namespace metadata {
class MetadataStore;
}

// The overlay's private key as the signer of metadata records.
class OverlayMetadataKey : public metadata::MetadataKey {
 public:
  explicit OverlayMetadataKey(const vorn::PrivateKey& key);
  ~OverlayMetadataKey() override;
  std::string public_key_bin() const override;
  std::string sign(std::string_view message) const override;

 private:
  std::unique_ptr<vorn::PrivateKey> key_;
};

// The knowledge rules version stamped into new torrent entries.
inline constexpr std::int64_t KNOWLEDGE_RULES_VERSION = 4;

class MetadataStoreComponent : public Component {
 public:
  // Obtains the own primary key; in the core it comes from the key component.
  using KeyProvider =
      std::function<common::awaitable<std::shared_ptr<const metadata::MetadataKey>>(MetadataStoreComponent&)>;

  // The own key from KeyComponent's primary key.
  static KeyProvider key_component_provider();

  explicit MetadataStoreComponent(KeyProvider key_provider = key_component_provider());
  ~MetadataStoreComponent() override;

  metadata::MetadataStore* mds() const { return store_.get(); }

  // The database file name the configuration selects.
  static std::string database_file_name(const class CorvaneConfig& config);

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  KeyProvider key_provider_;
  std::unique_ptr<metadata::MetadataStore> store_;
};

}  // namespace corvane
