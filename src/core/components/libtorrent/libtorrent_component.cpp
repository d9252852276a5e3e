// Start and stop of the download engine inside the core's session.
#include "core/components/libtorrent/libtorrent_component.hpp"

#include "core/components/key/key_component.hpp"
#include "core/components/libtorrent/download_manager.hpp"
#include "core/components/socks_servers/socks_servers_component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/utilities/http_client.hpp"

namespace corvane {

LibtorrentComponent::LibtorrentComponent() : Component("LibtorrentComponent") {}

LibtorrentComponent::~LibtorrentComponent() = default;

common::awaitable<std::string> LibtorrentComponent::fetch_url(const std::string& url) {
  // Before run() builds the client, or after a failed start, there is nothing to fetch with.
  if (!http_client_) throw std::runtime_error("The download engine is not running");
  auto response = co_await http_client_->get(url);
  // An error status raises here, so a body is returned only for a successful answer.
  response.raise_for_status();
  co_return std::move(response.body);
}

common::awaitable<void> LibtorrentComponent::run() {
  co_await Component::run();
  auto& session = this->session();
  auto& config = session.config();

  std::string peer_mid;
  // A missing component or key is not fatal: the member ID stays empty and the manager gets none.
  auto* key = co_await get_component<KeyComponent>();
  if (key && key->primary_key) {
    peer_mid = key->primary_key->key_to_hash();
  } else {
    logger_->info("No primary key: the plain session uses a random peer ID");
  }

  std::vector<int> socks_ports;
  // In GUI test mode no SOCKS component is required, the port list stays empty and the manager
  // runs in dummy mode.
  if (!config.gui_test_mode) {
    auto* socks = co_await require_component<SocksServersComponent>();
    socks_ports = socks->socks_ports();
  }

  HttpClientOptions http_options;
  http_options.max_body_size = MAX_TORRENT_BODY_SIZE;
  // The client is built before the manager, whose fetch_url callback reaches it through this
  // component.
  http_client_ = std::make_unique<HttpClient>(session.executor(), std::move(http_options));

  DownloadManager::Options options;
  options.config = session.config_ptr();
  options.state_dir = config.state_dir();
  options.notifier = &session.notifier();
  options.peer_mid = std::move(peer_mid);
  options.bootstrap_infohash = config.bootstrap.infohash;
  options.socks_listen_ports = std::move(socks_ports);
  options.dummy_mode = config.gui_test_mode;
  options.listen_address = config.libtorrent.listen_address;
  options.fetch_url = [this](const std::string& url) { return fetch_url(url); };
  download_manager_ = std::make_unique<DownloadManager>(session.executor(), std::move(options));
  // The manager is initialized before it is started, and both happen before run() returns.
  download_manager_->initialize();
  download_manager_->start();
}

common::awaitable<void> LibtorrentComponent::shutdown() {
  co_await Component::shutdown();
  // The HTTP client is closed before the manager's shutdown is awaited. Each step is skipped when
  // its object was never built.
  if (http_client_) http_client_->close();
  if (download_manager_) co_await download_manager_->shutdown();
}

}  // namespace corvane
