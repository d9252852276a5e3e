// A metadata store on a real SQLite file in a scratch directory, with helpers that make
// entries of other users the way peers would send them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/components/metadata_store/db/store.hpp"
#include "support/test_support.hpp"

namespace metadata_testing {

using namespace corvane::metadata;
namespace db = corvane::db;

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { store = open_store(); }

  std::unique_ptr<MetadataStore> open_store(corvane::Notifier* notifier = nullptr) {
    MetadataStore::Options options;
    options.db_path = db_path();
    options.channels_dir = directory.path() / "channels";
    options.my_key = my_key;
    options.notifier = notifier;
    options.tag_processor_version = 4;
    return std::make_unique<MetadataStore>(std::move(options));
  }

  std::filesystem::path db_path() const { return directory.path() / "metadata.db"; }

  // A signed record of another user, as a peer sends it.
  static Payload foreign_record(const MetadataKey& key, std::uint16_t kind, const std::string& title,
                                std::uint64_t id, std::uint64_t timestamp, std::uint64_t origin_id = 0) {
    Payload payload;
    payload.metadata_type = kind;
    payload.public_key = key.record_public_key();
    payload.id_ = id;
    payload.origin_id = origin_id;
    payload.timestamp = timestamp;
    if (kind == REGULAR_TORRENT || kind == CHANNEL_TORRENT) {
      payload.infohash = random_infohash();
      payload.size = 1234;
      payload.torrent_date = 1600000000;
    }
    payload.title = title;
    sign_payload(payload, key);
    return payload;
  }

  // An own torrent entry with `title` inside `origin_id`.
  ChannelNode own_torrent(const std::string& title, std::int64_t origin_id = 0) {
    EntryInit init;
    init.values.metadata_type = REGULAR_TORRENT;
    init.values.title = title;
    init.values.infohash = random_infohash();
    init.values.origin_id = origin_id;
    init.values.status = NEW;
    return store->create_entry(std::move(init));
  }

  testing_support::TemporaryDirectory directory;
  std::shared_ptr<SodiumMetadataKey> my_key{SodiumMetadataKey::generate()};
  std::shared_ptr<SodiumMetadataKey> other_key{SodiumMetadataKey::generate()};
  std::unique_ptr<MetadataStore> store;
};

}  // namespace metadata_testing
