// A metadata store on a real file that announces its new torrents, the knowledge database beside
// it, and rules processors over both.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/rules/knowledge_rules_processor.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/notifier.hpp"
#include "support/test_support.hpp"

namespace knowledge_testing {

namespace metadata = corvane::metadata;
using corvane::knowledge::KnowledgeDatabase;
using corvane::knowledge::KnowledgeRulesProcessor;

class KnowledgeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    metadata::MetadataStore::Options options;
    options.db_path = directory / "metadata.db";
    options.channels_dir = directory / "channels";
    options.my_key = std::shared_ptr<metadata::SodiumMetadataKey>(metadata::SodiumMetadataKey::generate());
    options.notifier = &notifier;
    options.tag_processor_version = KnowledgeRulesProcessor::version;
    store = std::make_unique<metadata::MetadataStore>(std::move(options));
    knowledge = std::make_unique<KnowledgeDatabase>(directory / "knowledge.db");
  }

  // A processor of the knowledge database; `with_store` gives it the batch over stored entries.
  std::unique_ptr<KnowledgeRulesProcessor> processor(bool with_store = true) {
    KnowledgeRulesProcessor::Options options;
    options.notifier = &notifier;
    options.knowledge = knowledge.get();
    options.mds = with_store ? store.get() : nullptr;
    options.executor = loop.get_executor();
    return std::make_unique<KnowledgeRulesProcessor>(std::move(options));
  }

  // An own torrent entry.
  metadata::ChannelNode torrent(const std::string& title, std::int64_t origin_id = 0) {
    metadata::EntryInit init;
    init.values.metadata_type = metadata::REGULAR_TORRENT;
    init.values.title = title;
    init.values.infohash = metadata::random_infohash();
    init.values.status = metadata::NEW;
    init.values.origin_id = origin_id;
    return store->create_entry(std::move(init));
  }

  boost::asio::io_context loop;
  testing_support::TemporaryDirectory directory;
  corvane::Notifier notifier;
  std::unique_ptr<metadata::MetadataStore> store;
  std::unique_ptr<KnowledgeDatabase> knowledge;
};

}  // namespace knowledge_testing
