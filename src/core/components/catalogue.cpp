// The core's component set, built from the configuration in registration order.
#include <memory>
#include <vector>

#include "core/components/version_check/version_check.hpp"
#include "core/components/bandwidth_accounting/bandwidth_accounting_component.hpp"
#include "core/components/bandwidth_accounting/restapi/bandwidth_endpoints.hpp"
#include "core/components/component.hpp"
#include "core/components/gui_process_watcher/gui_process_watcher.hpp"
#include "core/components/key/key_component.hpp"
#include "core/components/knowledge/knowledge_component.hpp"
#include "core/components/knowledge/restapi/knowledge_endpoint.hpp"
#include "core/components/libtorrent/download.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/download_state.hpp"
#include "core/components/libtorrent/libtorrent_component.hpp"
#include "core/components/libtorrent/restapi/create_torrent_endpoint.hpp"
#include "core/components/libtorrent/restapi/downloads_endpoint.hpp"
#include "core/components/libtorrent/restapi/libtorrent_endpoint.hpp"
#include "core/components/libtorrent/restapi/torrentinfo_endpoint.hpp"
#include "core/components/metadata_store/db/torrent_description.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/metadata_store/restapi/channels_endpoint.hpp"
#include "core/components/metadata_store/restapi/metadata_endpoint.hpp"
#include "core/components/metadata_store/restapi/search_endpoint.hpp"
#include "core/components/payout/payout_component.hpp"
#include "core/components/popularity/popularity_component.hpp"
#include "core/components/reporter/reporter_component.hpp"
#include "core/components/resource_monitor/debug_endpoint.hpp"
#include "core/components/resource_monitor/resource_monitor.hpp"
#include "core/components/restapi/rest_component.hpp"
#include "core/components/restapi/settings_endpoint.hpp"
#include "core/components/socks_servers/socks_servers_component.hpp"
#include "core/components/torrent_checker/torrent_checker.hpp"
#include "core/components/torrent_checker/torrent_checker_component.hpp"
#include "core/components/tunnel/corvane_tunnel_community.hpp"
#include "core/components/tunnel/tunnels_component.hpp"
#include "core/components/vedidavuvod/restapi/remote_query_endpoint.hpp"
#include "core/components/vedidavuvod/vedidavuvod_community.hpp"
#include "core/components/vedidavuvod/vedidavuvod_component.hpp"
#include "core/components/vedidavuvod_manager/vedidavuvod_manager.hpp"
#include "core/components/vedidavuvod_manager/vedidavuvod_manager_component.hpp"
#include "core/components/vorn/vorn_component.hpp"
#include "core/components/watch_folder/watch_folder.hpp"
#include "core/components/vorn/vorn_endpoints.hpp"
#include "core/config/corvane_config.hpp"
#include "core/exception_handler.hpp"
#include "core/start_core.hpp"

namespace corvane {

namespace {

// What the metadata endpoints reach in the download engine, when it runs.
MetadataEndpointHooks metadata_hooks(LibtorrentComponent* engine) {
  // The hooks stay empty when the engine or its manager is absent. The hooks below capture raw
  // pointers, which must stay valid while the endpoint can call them.
  MetadataEndpointHooks hooks;
  if (!engine || !engine->download_manager()) return hooks;
  auto* manager = engine->download_manager();
  hooks.fetch_metainfo = [manager](std::string infohash,
                                   std::string magnet) -> common::awaitable<std::optional<std::string>> {
    // Resolves to nullopt when no metainfo arrives; otherwise the metainfo is bencoded into the
    // returned string.
    auto pending = manager->get_metainfo(infohash, 30, std::nullopt, magnet);
    auto metainfo = co_await std::move(pending);
    if (!metainfo) co_return std::nullopt;
    co_return bencode(*metainfo);
  };
  // URL fetching goes through the engine component, not the download manager.
  hooks.fetch_url = [engine](std::string url) { return engine->fetch_url(url); };
  hooks.download_progress = [manager](const std::string& infohash) -> std::optional<double> {
    auto download = manager->get_download(infohash);
    // An unknown infohash gives no progress rather than 0.
    if (!download) return std::nullopt;
    // The progress is read from the download's current state on each call.
    return download->get_state().get_progress();
  };
  hooks.is_downloading = [manager](const std::string& infohash) {
    auto download = manager->get_download(infohash);
    // A download that exists only as a metainfo lookup does not count as downloading.
    return download && !manager->is_metainfo_lookup(*download);
  };
  return hooks;
}

// What the metadata endpoints reach in channel discovery and the channel manager, when they run.
void add_channel_hooks(MetadataEndpointHooks& hooks, VediDavuvodComponent* discovery,
                       VedidavuvodManagerComponent* channel_manager) {
  // The hook is set only when discovery runs at mount time. The call checks the community again,
  // since it can be gone by then.
  if (discovery && discovery->community()) {
    hooks.remote_channel_contents = [discovery](nlohmann::json query) -> common::awaitable<std::optional<nlohmann::json>> {
      auto* community = discovery->community();
      if (!community) co_return std::nullopt;
      try {
        auto fetch = community->remote_select_channel_contents(std::move(query));
        co_return co_await std::move(fetch);
      } catch (const common::Cancelled&) {
        throw;
      } catch (const std::exception&) {
        // No peer holds the channel, none answered in time: the local copy answers instead.
        co_return std::nullopt;
      }
    };
  }
  if (channel_manager && channel_manager->manager()) {
    hooks.seed_channel_torrent = [channel_manager](metadata::MetadataStore::ChannelTorrent torrent) -> common::awaitable<void> {
      // Does nothing when the manager is gone by the time a channel torrent is seeded.
      if (auto* manager = channel_manager->manager()) co_await manager->updated_my_channel(std::move(torrent));
    };
  }
}

// A metadata endpoint family over the store, skipped without it.
template <typename Endpoint>
RestMount metadata_mount(std::string prefix) {
  // Each mount pairs a prefix with a factory coroutine, and a nullptr result leaves the prefix
  // unmounted.
  return {std::move(prefix), [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
            auto* store = co_await rest.get_component<MetadataStoreComponent>();
            // The store is the one hard requirement; the engine, checker, knowledge and channel
            // components only add hooks when present.
            if (!store || !store->mds()) co_return nullptr;
            auto* engine = co_await rest.get_component<LibtorrentComponent>();
            auto hooks = metadata_hooks(engine);
            auto* checker = co_await rest.get_component<TorrentCheckerComponent>();
            if (checker && checker->torrent_checker())
              hooks.check_health = [checker = checker->torrent_checker()](const std::string& infohash, int timeout) {
                checker->start_check(infohash, timeout);
              };
            auto* knowledge = co_await rest.get_component<KnowledgeComponent>();
            // The knowledge hooks need the database; the rules processor is passed as the
            // component returns it.
            if (knowledge && knowledge->knowledge_db())
              add_knowledge_hooks(hooks, *knowledge->knowledge_db(), knowledge->rules_processor());
            auto* discovery = co_await rest.get_component<VediDavuvodComponent>();
            // Both are looked up even when absent; add_channel_hooks skips each one that does not
            // run.
            auto* channel_manager = co_await rest.get_component<VedidavuvodManagerComponent>();
            add_channel_hooks(hooks, discovery, channel_manager);
            // The endpoint gets the store by reference and the hooks by move.
            co_return std::make_shared<Endpoint>(rest.session().executor(), *store->mds(), std::move(hooks));
          }};
}

// The statistics family: the overlay's traffic and the metadata store's figures, mounted
// when either runs (the missing half answers an empty object).
RestMount statistics_mount() {
  return {"/statistics", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
            auto* overlay = co_await rest.get_component<VornComponent>();
            // A component whose overlay service is not running counts as absent.
            if (overlay && !overlay->vorn) overlay = nullptr;
            auto* store = co_await rest.get_component<MetadataStoreComponent>();
            // Without a store, mds stays null and no store figures are supplied.
            auto* mds = store ? store->mds() : nullptr;
            // The family is mounted when at least one of the two runs.
            if (!overlay && !mds) co_return nullptr;
            StatisticsEndpoint::CorvaneStatistics corvane_statistics;
            if (mds) {
              corvane_statistics = [mds]() -> common::awaitable<nlohmann::json> {
                // The three store figures are read on the database's worker thread; the coroutine
                // only awaits the result.
                auto pending = mds->database().run_threaded([mds] {
                  return nlohmann::json{{"db_size", mds->get_db_file_size()},
                                        {"num_channels", mds->get_num_channels()},
                                        {"num_torrents", mds->get_num_torrents()}};
                });
                co_return co_await std::move(pending);
              };
            }
            // The overlay may be null here; the endpoint receives it as it is.
            co_return std::make_shared<StatisticsEndpoint>(rest.session().executor(), overlay,
                                                           std::move(corvane_statistics));
          }};
}

// The debug family over the resource monitor, with the tunnel overlay's relay slots when it runs.
RestMount debug_mount() {
  return {"/debug", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
            auto* monitor = co_await rest.get_component<ResourceMonitorComponent>();
            // Unlike the statistics family, the debug family requires the monitor; tunnels are
            // optional.
            if (!monitor || !monitor->resource_monitor()) co_return nullptr;
            auto& config = rest.session().config();
            DebugEndpoint::Options options;
            options.resource_monitor = monitor->resource_monitor();
            options.exception_handler = &CoreExceptionHandler::instance();
            // The log directory is made absolute through the configuration, and the root state
            // directory is the parent of the state directory.
            options.log_dir = config.get_path_as_absolute(config.general.log_dir);
            options.root_state_dir = config.state_dir().parent_path();
            auto* tunnels = co_await rest.get_component<TunnelsComponent>();
            if (tunnels)
              options.relay_slots = [tunnels] {
                auto slots = nlohmann::json{{"random", nlohmann::json::array()}, {"competing", nlohmann::json::array()}};
                auto* community = tunnels->community();
                if (!community) return slots;
                for (const auto& slot : community->random_slots())
                  slots["random"].push_back(slot ? nlohmann::json(*slot) : nlohmann::json(nullptr));
                for (const auto& [balance, circuit] : community->competing_slots())
                  slots["competing"].push_back({balance, circuit ? nlohmann::json(*circuit) : nlohmann::json(nullptr)});
                return slots;
              };
            co_return std::make_shared<DebugEndpoint>(rest.session().executor(), std::move(options));
          }};
}

// The knowledge routes, over the knowledge database and its community.
RestMount knowledge_mount() {
  return {"/knowledge", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
            auto* knowledge = co_await rest.get_component<KnowledgeComponent>();
            // Only the database is required; the community is passed as the component holds it.
            if (!knowledge || !knowledge->knowledge_db()) co_return nullptr;
            co_return std::make_shared<knowledge::KnowledgeEndpoint>(rest.session().executor(), *knowledge->knowledge_db(),
                                                                     knowledge->community());
          }};
}

// The overlay kit's own routes, over the running overlay service.
RestMount vorn_mount() {
  return {"/vorn", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
            auto* overlay = co_await rest.get_component<VornComponent>();
            // A component without a running overlay service skips the family.
            if (!overlay || !overlay->vorn) co_return nullptr;
            co_return std::make_shared<VornEndpoint>(rest.session().executor(), *overlay);
          }};
}

// A family over the bandwidth ledger ("/bandwidth", "/trustview"), skipped without it.
template <typename Endpoint>
RestMount bandwidth_mount(std::string prefix) {
  return {std::move(prefix), [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
            auto* bandwidth = co_await rest.get_component<BandwidthAccountingComponent>();
            // The "/bandwidth" and "/trustview" families share this mount, and each gets the
            // ledger's community by reference.
            if (!bandwidth || !bandwidth->community()) co_return nullptr;
            co_return std::make_shared<Endpoint>(rest.session().executor(), *bandwidth->community());
          }};
}

// The event stream's greeting names this peer by its primary public key.
common::awaitable<std::string> primary_public_key_hex(RESTComponent& rest) {
  auto* keys = co_await rest.get_component<KeyComponent>();
  // An empty string when there is no key component or primary key.
  if (!keys || !keys->primary_key) co_return std::string();
  // The hex of the primary key's binary public key form.
  co_return vorn::to_hex(keys->primary_key->pub().key_to_bin());
}

// The REST API's endpoint families in the order of the URL space. Each one obtains the
// components it needs and is skipped (nullptr) when one of them is absent.
std::vector<RestMount> rest_mounts() {
  // Mounts are pushed in URL order; each factory runs only when the REST component calls it, and
  // the factory resolves the other components then.
  std::vector<RestMount> mounts;
  // Settings needs the download manager: after a settings change, the callback reapplies the
  // configured rate limits.
  mounts.push_back({"/settings", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      auto& session = rest.session();
                      auto* manager = engine->download_manager();
                      co_return std::make_shared<SettingsEndpoint>(session.executor(), session.config(),
                                                                   [manager] { manager->update_max_rates_from_config(); });
                    }});
  // The only family with no requirements. Its callback sets the session's shutdown event through a
  // captured reference.
  mounts.push_back({"/shutdown", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto& session = rest.session();
                      co_return std::make_shared<ShutdownEndpoint>(session.executor(),
                                                                   [&session] { session.shutdown_event().set(); });
                    }});
  mounts.push_back(debug_mount());
  mounts.push_back({"/downloads", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      DownloadsEndpointHooks hooks;
                      auto* tunnels = co_await rest.get_component<TunnelsComponent>();
                      if (tunnels && tunnels->community())
                        hooks.has_bittorrent_exits = [tunnels] {
                          auto* community = tunnels->community();
                          // Re-reads the community, which may be gone, and checks whether any
                          // candidate carries PEER_FLAG_EXIT_BT at the moment of the call.
                          return community && !community->get_candidates(vorn::PEER_FLAG_EXIT_BT).empty();
                        };
                      auto* store = co_await rest.get_component<MetadataStoreComponent>();
                      if (store && store->mds())
                        hooks.title_lookup = [mds = store->mds()](const std::string& infohash) {
                          return mds->get_torrent_title(infohash);
                        };
                      // The downloads endpoint holds the download manager by reference.
                      co_return std::make_shared<DownloadsEndpoint>(rest.session().executor(),
                                                                    *engine->download_manager(), std::move(hooks));
                    }});
  mounts.push_back({"/createtorrent", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      co_return std::make_shared<CreateTorrentEndpoint>(rest.session().executor(),
                                                                        *engine->download_manager());
                    }});
  mounts.push_back(statistics_mount());
  mounts.push_back({"/libtorrent", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      co_return std::make_shared<LibTorrentEndpoint>(rest.session().executor(),
                                                                     *engine->download_manager());
                    }});
  mounts.push_back({"/torrentinfo", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      // The basic dictionary builder is the fallback. With the store, the
                      // torrent's metainfo is bencoded, loaded as a description and converted by
                      // the store.
                      MetadataDictBuilder metadata_dict = basic_metadata_dict;
                      auto* store = co_await rest.get_component<MetadataStoreComponent>();
                      if (store && store->mds())
                        metadata_dict = [mds = store->mds()](const TorrentDef& tdef) {
                          return mds->torrent_description_to_dict(
                              metadata::load_torrent_description(bencode(*tdef.get_metainfo())));
                        };
                      auto& session = rest.session();
                      // Torrent info also takes the session's notifier and a URL fetcher bound to
                      // the engine.
                      co_return std::make_shared<TorrentInfoEndpoint>(
                          session.executor(), *engine->download_manager(), session.notifier(),
                          [engine](const std::string& url) { return engine->fetch_url(url); }, std::move(metadata_dict));
                    }});
  // The four metadata families share one factory; ChannelsEndpoint is mounted twice, under
  // "/channels" and "/collections".
  mounts.push_back(metadata_mount<MetadataEndpoint>("/metadata"));
  mounts.push_back(metadata_mount<ChannelsEndpoint>("/channels"));
  mounts.push_back(metadata_mount<ChannelsEndpoint>("/collections"));
  mounts.push_back(metadata_mount<SearchEndpoint>("/search"));
  mounts.push_back(knowledge_mount());
  mounts.push_back({"/remote_query", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* store = co_await rest.get_component<MetadataStoreComponent>();
                      auto* discovery = co_await rest.get_component<VediDavuvodComponent>();
                      // Remote query needs both the store and the discovery community.
                      if (!store || !store->mds() || !discovery || !discovery->community()) co_return nullptr;
                      co_return std::make_shared<RemoteQueryEndpoint>(rest.session().executor(), *store->mds(),
                                                                      *discovery->community());
                    }});
  mounts.push_back(vorn_mount());
  mounts.push_back(bandwidth_mount<bandwidth::BandwidthEndpoint>("/bandwidth"));
  mounts.push_back(bandwidth_mount<bandwidth::TrustViewEndpoint>("/trustview"));
  return mounts;
}

}  // namespace

// Components are pushed in registration order, and which ones exist depends only on the
// configuration flags below.
std::vector<std::unique_ptr<Component>> create_components(const CorvaneConfig& config) {
  std::vector<std::unique_ptr<Component>> components;
  // Reporter, GUI process watcher, REST and key components are created whatever the configuration.
  components.push_back(std::make_unique<ReporterComponent>());
  components.push_back(std::make_unique<GuiProcessWatcherComponent>());
  components.push_back(std::make_unique<RESTComponent>(rest_mounts(), primary_public_key_hex));
  // The store is created when either chant or torrent checking is enabled.
  if (config.chant.enabled || config.torrent_checking.enabled)
    components.push_back(std::make_unique<MetadataStoreComponent>());
  if (config.vorn.enabled) components.push_back(std::make_unique<VornComponent>());
  components.push_back(std::make_unique<KeyComponent>());
  // Knowledge needs the overlay and the metadata store; without them it would only fail its
  // start, record an error and make every shutdown end with exit code 1.
  if (config.vorn.enabled && (config.chant.enabled || config.torrent_checking.enabled))
    components.push_back(std::make_unique<KnowledgeComponent>());
  // The download engine depends only on its own flag.
  if (config.libtorrent.enabled) components.push_back(std::make_unique<LibtorrentComponent>());
  if (config.vorn.enabled && config.chant.enabled) components.push_back(std::make_unique<VediDavuvodComponent>());
  // Bandwidth accounting depends only on the vorn flag.
  if (config.vorn.enabled) components.push_back(std::make_unique<BandwidthAccountingComponent>());
  if (config.resource_monitor.enabled) components.push_back(std::make_unique<ResourceMonitorComponent>());
  // In GUI test mode nothing after this line is created: no SOCKS servers, torrent checker,
  // popularity, tunnels, payout, watch folder, version check or channel manager.
  if (config.gui_test_mode) return components;  // the GUI test mode's set ends here
  if (config.libtorrent.enabled) components.push_back(std::make_unique<SocksServersComponent>());
  if (config.torrent_checking.enabled) components.push_back(std::make_unique<TorrentCheckerComponent>());
  // Popularity needs vorn and torrent checking as well as its own flag.
  if (config.vorn.enabled && config.torrent_checking.enabled && config.popularity_community.enabled)
    components.push_back(std::make_unique<PopularityComponent>());
  // Tunnels need vorn and the tunnel community flag.
  if (config.vorn.enabled && config.tunnel_community.enabled) components.push_back(std::make_unique<TunnelsComponent>());
  // Payout is created with vorn alone, whether or not tunnels are enabled.
  if (config.vorn.enabled) components.push_back(std::make_unique<PayoutComponent>());
  // The watch folder starts downloads: without the engine it would only fail and stop the core.
  if (config.libtorrent.enabled) components.push_back(std::make_unique<WatchFolderComponent>());
  // Version checking follows the general flag only.
  if (config.general.version_checker_enabled) components.push_back(std::make_unique<VersionCheckComponent>());
  // The channel manager needs chant, its own manager flag and the engine.
  if (config.chant.enabled && config.chant.manager_enabled && config.libtorrent.enabled)
    components.push_back(std::make_unique<VedidavuvodManagerComponent>());
  return components;
}

}  // namespace corvane
