// The core's component set, built from the configuration in registration order.
#include <memory>
#include <vector>

#include "core/components/component.hpp"
#include "core/components/gui_process_watcher/gui_process_watcher.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/libtorrent/libtorrent_component.hpp"
#include "core/components/libtorrent/restapi/create_torrent_endpoint.hpp"
#include "core/components/libtorrent/restapi/downloads_endpoint.hpp"
#include "core/components/libtorrent/restapi/libtorrent_endpoint.hpp"
#include "core/components/libtorrent/restapi/torrentinfo_endpoint.hpp"
#include "core/components/metadata_store/db/torrent_description.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/components/restapi/rest_component.hpp"
#include "core/components/restapi/settings_endpoint.hpp"
#include "core/components/socks_servers/socks_servers_component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/start_core.hpp"

namespace corvane {

namespace {

// The REST API's endpoint families in the order of the URL space. Each one obtains the
// components it needs and is skipped (nullptr) when one of them is absent.
std::vector<RestMount> rest_mounts() {
  std::vector<RestMount> mounts;
  mounts.push_back({"/settings", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto& session = rest.session();
                      co_return std::make_shared<SettingsEndpoint>(session.executor(), session.config());
                    }});
  mounts.push_back({"/shutdown", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto& session = rest.session();
                      co_return std::make_shared<ShutdownEndpoint>(session.executor(),
                                                                   [&session] { session.shutdown_event().set(); });
                    }});
  mounts.push_back({"/downloads", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      DownloadsEndpointHooks hooks;
                      if (auto* store = co_await rest.get_component<MetadataStoreComponent>(); store && store->mds())
                        hooks.title_lookup = [mds = store->mds()](const std::string& infohash) {
                          return mds->get_torrent_title(infohash);
                        };
                      co_return std::make_shared<DownloadsEndpoint>(rest.session().executor(),
                                                                    *engine->download_manager(), std::move(hooks));
                    }});
  mounts.push_back({"/createtorrent", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      co_return std::make_shared<CreateTorrentEndpoint>(rest.session().executor(),
                                                                        *engine->download_manager());
                    }});
  mounts.push_back({"/libtorrent", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      co_return std::make_shared<LibTorrentEndpoint>(rest.session().executor(),
                                                                     *engine->download_manager());
                    }});
  mounts.push_back({"/torrentinfo", [](RESTComponent& rest) -> common::awaitable<std::shared_ptr<RESTEndpoint>> {
                      auto* engine = co_await rest.get_component<LibtorrentComponent>();
                      if (!engine || !engine->download_manager()) co_return nullptr;
                      MetadataDictBuilder metadata_dict = basic_metadata_dict;
                      if (auto* store = co_await rest.get_component<MetadataStoreComponent>(); store && store->mds())
                        metadata_dict = [mds = store->mds()](const TorrentDef& tdef) {
                          return mds->torrent_description_to_dict(
                              metadata::load_torrent_description(bencode(*tdef.get_metainfo())));
                        };
                      auto& session = rest.session();
                      co_return std::make_shared<TorrentInfoEndpoint>(
                          session.executor(), *engine->download_manager(), session.notifier(),
                          [engine](const std::string& url) { return engine->fetch_url(url); }, std::move(metadata_dict));
                    }});
  return mounts;
}

}  // namespace

std::vector<std::unique_ptr<Component>> create_components(const CorvaneConfig& config) {
  std::vector<std::unique_ptr<Component>> components;
  components.push_back(std::make_unique<GuiProcessWatcherComponent>());
  components.push_back(std::make_unique<RESTComponent>(rest_mounts()));
  if (config.libtorrent.enabled) components.push_back(std::make_unique<LibtorrentComponent>());
  if (config.gui_test_mode) return components;  // the GUI test mode's set ends here
  if (config.libtorrent.enabled) components.push_back(std::make_unique<SocksServersComponent>());
  return components;
}

}  // namespace corvane
