// Start and stop of the torrent checker inside the core's session.
#include "core/components/torrent_checker/torrent_checker_component.hpp"

#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/libtorrent_component.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/socks_servers/socks_servers_component.hpp"
#include "core/components/torrent_checker/torrent_checker.hpp"
#include "core/components/torrent_checker/tracker_manager.hpp"
#include "core/config/corvane_config.hpp"

namespace corvane {

TorrentCheckerComponent::TorrentCheckerComponent() : Component("TorrentCheckerComponent") {}

TorrentCheckerComponent::~TorrentCheckerComponent() = default;

common::awaitable<void> TorrentCheckerComponent::run() {
  co_await Component::run();
  auto& session = this->session();
  auto& config = session.config();

  auto* store = co_await require_component<MetadataStoreComponent>();
  if (!store->mds()) throw std::runtime_error("The metadata store is not open");
  // A core with the download engine switched off still checks trackers directly; it only
  // lacks DHT health and the proxies for hops.
  auto* engine = co_await get_component<LibtorrentComponent>();
  auto* socks = co_await get_component<SocksServersComponent>();

  TorrentChecker::Options options;
  options.config = session.config_ptr();
  options.notifier = &session.notifier();
  if (socks) options.socks_listen_ports = socks->socks_ports();
  options.allow_private_targets = config.general.testnet;
  if (auto* manager = engine ? engine->download_manager() : nullptr) {
    // A coroutine, so that the infohash lives as long as the lookup that refers to it.
    options.metainfo_lookup = [manager](std::string infohash,
                                        double timeout) -> common::awaitable<std::optional<BencodeValue>> {
      auto pending = manager->get_metainfo(infohash, timeout, std::nullopt, std::nullopt, true);
      co_return co_await std::move(pending);
    };
  }
  tracker_manager_ = std::make_unique<TrackerManager>(config.state_dir(), *store->mds());
  torrent_checker_ = std::make_unique<TorrentChecker>(session.executor(), *tracker_manager_, *store->mds(),
                                                      std::move(options));
  torrent_checker_->initialize();
}

common::awaitable<void> TorrentCheckerComponent::shutdown() {
  co_await Component::shutdown();
  if (torrent_checker_) co_await torrent_checker_->shutdown();
}

}  // namespace corvane
