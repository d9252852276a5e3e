// Builds the tunnel community from the "tunnel_community" settings and hands it the download
// engine and the SOCKS5 servers when they run.
#include "core/components/tunnel/tunnels_component.hpp"

#include "core/components/bandwidth_accounting/bandwidth_accounting_component.hpp"
#include "core/components/libtorrent/libtorrent_component.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/components/socks_servers/socks_servers_component.hpp"
#include "core/components/tunnel/corvane_tunnel_community.hpp"
#include "core/components/vorn/vorn_component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/components/session.hpp"
#include "vorn/discovery/dht_community.hpp"
#include "vorn/discovery/dht_provider.hpp"

namespace corvane {

// The constructor only names the component; all setup waits for run().
TunnelsComponent::TunnelsComponent() : Component("TunnelsComponent") {}

TunnelsComponent::~TunnelsComponent() = default;

// Waits for the base start, then assembles the community from the overlay, the optional download
// engine, SOCKS5 servers and bandwidth accounting, and the session's tunnel settings, and
// registers it with the overlay.
common::awaitable<void> TunnelsComponent::run() {
  co_await Component::run();
  // The overlay is required, while the engine, SOCKS5 and bandwidth components may be absent: each
  // of those is null-checked below, and its part of the options stays null or empty.
  auto* overlay = co_await require_component<VornComponent>();
  overlay_ = overlay;
  auto* engine = co_await get_component<LibtorrentComponent>();
  auto* socks = co_await get_component<SocksServersComponent>();
  auto* bandwidth = co_await get_component<BandwidthAccountingComponent>();
  const auto& config = session().config();
  const auto& settings = config.tunnel_community;

  vorn::TunnelSettings tunnel_settings;
  // Negative settings are clamped to zero before the unsigned cast, so a min_circuits of -3
  // becomes 0 instead of wrapping to a huge count.
  tunnel_settings.min_circuits = static_cast<std::size_t>(std::max<std::int64_t>(0, settings.min_circuits));
  tunnel_settings.max_circuits = static_cast<std::size_t>(std::max<std::int64_t>(0, settings.max_circuits));
  // Either the general testnet flag or the tunnel community's own flag is enough to run on the
  // test network.
  const bool testnet = config.general.testnet || settings.testnet;
  // Test networks run on loopback and private addresses, which exits otherwise refuse.
  tunnel_settings.test_network = testnet;

  CorvaneTunnelCommunity::Options options;
  options.testnet = testnet;
  options.exitnode_enabled = settings.exitnode_enabled;
  options.random_slots = static_cast<std::size_t>(std::max<std::int64_t>(0, settings.random_slots));
  options.competing_slots = static_cast<std::size_t>(std::max<std::int64_t>(0, settings.competing_slots));
  options.download_manager = engine ? engine->download_manager() : nullptr;
  // The community gets raw pointers to servers the SOCKS5 component owns; shutdown detaches each
  // of them again through options().socks_servers.
  if (socks)
    for (const auto& server : socks->socks_servers()) options.socks_servers.push_back(server.get());
  options.notifier = &session().notifier();
  options.bandwidth_community = bandwidth ? bandwidth->community() : nullptr;
  // Without a state directory the exit node cache path stays unset.
  if (!config.state_dir().empty())
    options.exitnode_cache = config.state_dir() / CorvaneTunnelCommunity::EXITNODE_CACHE_FILE;

  // The DHT provider exists only when the overlay runs DHT discovery; otherwise the community
  // receives a null provider.
  if (overlay->dht_discovery_community) {
    dht_provider_ = std::make_unique<vorn::DHTCommunityProvider>(overlay->dht_discovery_community.get(),
                                                                 overlay->vorn->endpoint().get_address().port);
  }
  // The community keeps a raw pointer to the provider, so the provider is created first, and
  // shutdown destroys it only after the community.
  community_ = std::make_shared<CorvaneTunnelCommunity>(overlay->community_settings(), std::move(tunnel_settings),
                                                        dht_provider_.get(), std::move(options));
  overlay->initialise_community_by_default(community_);
  // Registers a golden ratio walking strategy for this community with the overlay.
  overlay->vorn->add_strategy(community_, std::make_shared<GoldenRatioStrategy>(community_.get()), -1);
  logger_->info("Tunnel community started ({}exit node, {})", community_->is_exit() ? "" : "no ",
                testnet ? "test network" : "main network");
}

// Teardown runs in order: the servers stop writing into the community, the community is unloaded,
// then it is dropped before the provider it points to.
common::awaitable<void> TunnelsComponent::shutdown() {
  co_await Component::shutdown();
  // Nothing to undo when run() never built the community.
  if (!community_) co_return;
  for (auto* server : community_->options().socks_servers) server->set_output_stream(nullptr);
  // While the overlay still runs, it unloads the community; otherwise the community is unloaded
  // directly, unless that already happened.
  if (overlay_ && overlay_->vorn) {
    co_await overlay_->unload_community(community_.get());
  } else if (!community_->is_unloaded()) {
    co_await community_->unload();
  }
  community_.reset();
  dht_provider_.reset();
}

}  // namespace corvane
