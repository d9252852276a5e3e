// Building and stopping the knowledge database, community and rules processor.
#include "core/components/knowledge/knowledge_component.hpp"

#include <filesystem>

#include "core/components/key/key_component.hpp"
#include "core/components/knowledge/community/knowledge_community.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/db/validation.hpp"
#include "core/components/knowledge/gui_test_data.hpp"
#include "core/components/knowledge/rules/knowledge_rules_processor.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/metadata_store/restapi/metadata_endpoint_base.hpp"
#include "core/components/vorn/vorn_component.hpp"
#include "core/config/corvane_config.hpp"

namespace corvane {

namespace fs = std::filesystem;
using namespace knowledge;

KnowledgeComponent::KnowledgeComponent() : Component("KnowledgeComponent") {}

KnowledgeComponent::~KnowledgeComponent() = default;

// The overlay, key and metadata store components are awaited first, and a missing overlay,
// secondary key or open store throws. Because should_stop_on_component_error is false, the core
// keeps running without knowledge.
common::awaitable<void> KnowledgeComponent::run() {
  co_await Component::run();
  auto* overlay = co_await require_component<VornComponent>();
  auto* keys = co_await require_component<KeyComponent>();
  auto* store = co_await require_component<MetadataStoreComponent>();
  if (!overlay->vorn) throw std::runtime_error("The overlay does not run");
  if (!keys->secondary_key) throw std::runtime_error("The key component has no secondary key");
  if (!store->mds()) throw std::runtime_error("The metadata store is not open");
  // Kept so shutdown can unload the community through the overlay.
  overlay_ = overlay;
  const auto& config = session().config();

  // GUI test mode keeps the database in memory with sync disabled. Otherwise the file is
  // state_dir/sqlite/knowledge.db, and its directory is created first so opening it does not fail.
  fs::path path = db::CorvaneDatabase::MEMORY;
  if (!config.gui_test_mode) {
    const auto directory = config.state_dir() / "sqlite";
    fs::create_directories(directory);
    path = fs::absolute(directory / DATABASE_FILE);
  }
  KnowledgeDatabase::Options options;
  options.disable_sync = config.gui_test_mode;
  database_ = std::make_unique<KnowledgeDatabase>(path, options);

  // The community and the rules processor both hold on to *database_, which is why shutdown
  // releases them before shutting the database down.
  community_ = std::make_shared<KnowledgeCommunity>(overlay->community_settings(), *database_, *keys->secondary_key);

  KnowledgeRulesProcessor::Options rules;
  rules.notifier = &session().notifier();
  rules.knowledge = database_.get();
  rules.mds = store->mds();
  rules.executor = session().executor();
  // The constructor throws when knowledge is null, so database_ must exist by this point. start()
  // then registers the title observer and the periodic tasks.
  rules_processor_ = std::make_unique<KnowledgeRulesProcessor>(std::move(rules));
  rules_processor_->start();

  overlay->initialise_community_by_default(community_);

  // Sample knowledge is written on a database worker with the default seed, and run finishes only
  // after it is stored.
  if (config.gui_test_mode) {
    auto pending = database_->database().run_threaded([this, mds = store->mds()] {
      generate_gui_test_knowledge(*database_, *mds);
    });
    co_await std::move(pending);
  }
  logger_->info("Knowledge started: {}", path.string());
}

// The order matters: unload the community, stop the rules tasks, drop both objects, and only then
// shut the database down. If the overlay no longer runs, the community is unloaded directly,
// unless it is already unloaded.
common::awaitable<void> KnowledgeComponent::shutdown() {
  co_await Component::shutdown();
  if (community_) {
    if (overlay_ && overlay_->vorn) co_await overlay_->unload_community(community_.get());
    else if (!community_->is_unloaded()) co_await community_->unload();
  }
  if (rules_processor_) co_await rules_processor_->shutdown();
  community_.reset();
  rules_processor_.reset();
  if (database_) database_->shutdown();
}

std::vector<std::string> infohashes_with_tags(KnowledgeDatabase& database, const std::vector<std::string>& tags) {
  std::vector<std::string> infohashes;
  // Duplicate tags are collapsed before the lookup.
  const std::set<std::string> wanted(tags.begin(), tags.end());
  for (const auto& name : database.get_subjects_intersection(wanted, TAG, false)) {
    // Only subjects that are lower-case 40-digit hex are kept, then decoded to raw bytes; a
    // subject that from_hex rejects is skipped.
    if (!is_infohash_hex(name)) continue;
    if (auto infohash = vorn::from_hex(name)) infohashes.push_back(std::move(*infohash));
  }
  return infohashes;
}

void add_knowledge_hooks(MetadataEndpointHooks& hooks, KnowledgeDatabase& knowledge, KnowledgeRulesProcessor* rules) {
  // The hooks capture raw pointers, so the knowledge database and rules processor must outlive the
  // endpoints that call them.
  auto* database = &knowledge;
  hooks.knowledge_statements =
      [database](std::vector<std::string> infohashes) -> common::awaitable<std::map<std::string, nlohmann::json>> {
    auto pending = database->database().run_threaded([database, infohashes = std::move(infohashes)] {
      std::map<std::string, nlohmann::json> statements;
      db::Transaction transaction(database->database());
      // Every requested infohash gets an entry, even an empty array when it has no statements, and
      // all lookups share one transaction on the worker.
      for (const auto& infohash : infohashes) {
        auto& list = statements[infohash];
        list = nlohmann::json::array();
        for (const auto& statement : database->get_statements(TORRENT, infohash))
          list.push_back({{"subject_type", statement.subject_type},
                          {"subject", statement.subject},
                          {"predicate", statement.predicate},
                          {"object", statement.object}});
      }
      return statements;
    });
    co_return co_await std::move(pending);
  };
  hooks.torrents_with_tags = [database](std::vector<std::string> tags) -> common::awaitable<std::vector<std::string>> {
    auto pending = database->database().run_threaded(
        [database, tags = std::move(tags)] { return infohashes_with_tags(*database, tags); });
    co_return co_await std::move(pending);
  };
  // Without a processor, process_rules_queue is left unset.
  if (rules) {
    hooks.process_rules_queue = [rules]() -> common::awaitable<void> {
      auto pending = rules->process_queue_threaded();
      co_await std::move(pending);
    };
  }
}

}  // namespace corvane
