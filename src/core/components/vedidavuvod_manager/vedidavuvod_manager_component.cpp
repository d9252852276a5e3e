// Builds the channel manager over the download engine and the metadata store.
#include "core/components/vedidavuvod_manager/vedidavuvod_manager_component.hpp"

#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/libtorrent_component.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/session.hpp"
#include "core/components/vedidavuvod/vedidavuvod_community.hpp"
#include "core/components/vedidavuvod/vedidavuvod_component.hpp"
#include "core/components/vedidavuvod_manager/vedidavuvod_manager.hpp"
#include "core/config/corvane_config.hpp"

namespace corvane {

VedidavuvodManagerComponent::VedidavuvodManagerComponent() : Component("VedidavuvodManagerComponent") {}

VedidavuvodManagerComponent::~VedidavuvodManagerComponent() = default;

common::awaitable<void> VedidavuvodManagerComponent::run() {
  co_await Component::run();
  auto* engine = co_await require_component<LibtorrentComponent>();
  auto* store = co_await require_component<MetadataStoreComponent>();
  auto& config = session().config();
  auto* download_manager = engine->download_manager();
  manager_ = std::make_unique<VediDavuvodManager>(session().executor(), &session().notifier(), *store->mds(),
                                                  *download_manager);
  if (config.general.testnet || config.chant.testnet) {
    // Channel torrents have no tracker and test networks have no DHT: a subscriber asks the
    // peers that hold the channel directly. Test nodes each run on their own loopback address
    // with the same BitTorrent port, so a holder's overlay address and our own BitTorrent
    // port name its BitTorrent listener.
    auto* discovery = co_await get_component<VediDavuvodComponent>();
    if (discovery) {
      manager_->set_channel_sources([discovery, download_manager](const metadata::ChannelNode& channel) {
        std::vector<std::pair<std::string, int>> sources;
        auto* community = discovery->community();
        const auto port = download_manager->listen_port(0);
        if (!community || !port) return sources;
        for (const auto& peer : community->get_known_subscribed_peers_for_node(channel.public_key, channel.id_))
          sources.emplace_back(peer->address.host(), *port);
        return sources;
      });
    }
  }
  if (!config.gui_test_mode) manager_->start();
}

common::awaitable<void> VedidavuvodManagerComponent::shutdown() {
  co_await Component::shutdown();
  if (!manager_) co_return;
  co_await manager_->shutdown();
  manager_.reset();
}

}  // namespace corvane
