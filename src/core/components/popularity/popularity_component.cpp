// Builds the popularity community on its own peer registry, with a strategy that keeps its peer
// set fresh.
#include "core/components/popularity/popularity_component.hpp"

#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/popularity/popularity_community.hpp"
#include "core/components/session.hpp"
#include "core/components/torrent_checker/torrent_checker_component.hpp"
#include "core/components/vorn/vorn_component.hpp"
#include "core/config/corvane_config.hpp"
#include "vorn/crypto/keys.hpp"
#include "vorn/discovery/strategies.hpp"

namespace corvane {

PopularityComponent::PopularityComponent() : Component("PopularityComponent") {}

PopularityComponent::~PopularityComponent() = default;

// Each of the three components must be ready, and each must have its part running, or the start
// fails with an exception before anything is built.
common::awaitable<void> PopularityComponent::run() {
  co_await Component::run();
  auto* overlay = co_await require_component<VornComponent>();
  auto* store = co_await require_component<MetadataStoreComponent>();
  auto* checker = co_await require_component<TorrentCheckerComponent>();
  if (!overlay->vorn) throw std::runtime_error("The overlay is not running");
  if (!store->mds()) throw std::runtime_error("The metadata store is not open");
  if (!checker->torrent_checker()) throw std::runtime_error("The torrent checker is not running");
  overlay_ = overlay;

  PopularityCommunity::Options options;
  options.remote_query.rqc_settings = session().config().remote_query_community;
  options.remote_query.mds = store->mds();
  options.torrent_checker = checker->torrent_checker();
  // A fresh Network gives the community a peer registry of its own, apart from the other
  // communities.
  community_ = std::make_shared<PopularityCommunity>(overlay->community_settings(std::make_shared<vorn::Network>()),
                                                     std::move(options));
  // The random walk of this community is limited to RANDOM_WALK_MAX_PEERS peers.
  overlay->initialise_community_by_default(community_, RANDOM_WALK_MAX_PEERS);
  // RemovePeers trims the peer set down towards PEERS_KEPT, which keeps the peers that get gossip
  // changing.
  overlay->vorn->add_strategy(community_, std::make_shared<vorn::RemovePeers>(community_.get(), PEERS_KEPT), -1);
  logger_->info("Popularity Community initialized (peer mid {})", vorn::to_hex(community_->my_peer()->mid()));
}

common::awaitable<void> PopularityComponent::shutdown() {
  co_await Component::shutdown();
  // community_ is null when run threw before making it; there is then nothing to unload.
  if (!community_) co_return;
  co_await overlay_->unload_community(community_.get());  // set before the community was made
  // Reset after the unload, so community() returns null from here on.
  community_.reset();
}

}  // namespace corvane
