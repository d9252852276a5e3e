// Builds the VediDavuvod community on its own peer registry, with the discovery booster for its
// first minutes and a strategy that keeps its peer set fresh.
#include "core/components/vedidavuvod/vedidavuvod_component.hpp"

#include "core/components/knowledge/knowledge_component.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/session.hpp"
#include "core/components/vedidavuvod/vedidavuvod_community.hpp"
#include "core/components/vorn/discovery_booster.hpp"
#include "core/components/vorn/vorn_component.hpp"
#include "core/config/corvane_config.hpp"
#include "vorn/discovery/strategies.hpp"

namespace corvane {

VediDavuvodComponent::VediDavuvodComponent() : Component("VediDavuvodComponent") {}

VediDavuvodComponent::~VediDavuvodComponent() = default;

common::awaitable<void> VediDavuvodComponent::run() {
  co_await Component::run();
  auto* overlay = co_await require_component<VornComponent>();
  auto* store = co_await require_component<MetadataStoreComponent>();
  overlay_ = overlay;
  const auto& config = session().config();

  VediDavuvodCommunity::Options options;
  options.remote_query.rqc_settings = config.remote_query_community;
  options.remote_query.mds = store->mds();
  // Peers' queries with tags are answered from the knowledge database when it runs; without it
  // the community still answers, ignoring the tags.
  auto* knowledge = co_await get_component<KnowledgeComponent>();
  if (knowledge && knowledge->knowledge_db()) {
    options.remote_query.tag_lookup = [database = knowledge->knowledge_db()](const std::vector<std::string>& tags) {
      return infohashes_with_tags(*database, tags);
    };
  }
  options.chant = config.chant;
  options.notifier = &session().notifier();
  auto kit_settings = overlay->community_settings(std::make_shared<vorn::Network>(), MAX_PEERS);
  // The channels' test network must not mix with the real one.
  const bool testnet = config.general.testnet || config.chant.testnet;
  if (testnet) options.requery_interval = TESTNET_REQUERY_INTERVAL;
  if (testnet) {
    community_ = std::make_shared<VediDavuvodTestnetCommunity>(std::move(kit_settings), std::move(options));
  } else {
    community_ = std::make_shared<VediDavuvodCommunity>(std::move(kit_settings), std::move(options));
  }
  DiscoveryBooster().apply(community_.get());
  overlay->initialise_community_by_default(community_, RANDOM_WALK_MAX_PEERS);
  overlay->vorn->add_strategy(community_, std::make_shared<vorn::RemovePeers>(community_.get(), PEERS_KEPT), -1);
  logger_->info("VediDavuvod community started ({})", testnet ? "test network" : "main network");
}

common::awaitable<void> VediDavuvodComponent::shutdown() {
  co_await Component::shutdown();
  if (!community_) co_return;
  co_await overlay_->unload_community(community_.get());  // set before the community was made
  community_.reset();
}

}  // namespace corvane
