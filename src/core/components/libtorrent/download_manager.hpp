// The owner of every download and of the libtorrent sessions they run in: one session per hop
// count (0 is plain BitTorrent; 1 to 3 reach the network only through local SOCKS5 server n).
// It routes the engine's alerts to the downloads, restores downloads from their resume files,
// looks up metainfo for bare infohashes, applies rate limits, and shuts the engine down in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <libtorrent/fwd.hpp>
#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "core/components/libtorrent/download.hpp"
#include "core/components/libtorrent/download_config.hpp"
#include "core/components/libtorrent/task_manager.hpp"
#include "core/components/libtorrent/torrent_def.hpp"

namespace corvane {

class CorvaneConfig;
class Notifier;
struct LibtorrentSettings;
struct DownloadDefaultsSettings;
struct EngineAlert;

// Proxy settings of the "libtorrent" section: (type, [host, port], [user, password]).
struct ProxySettings {
  std::int64_t type = 0;
  std::pair<std::string, std::string> server;
  std::pair<std::string, std::string> auth;
};

class DownloadManager {
 public:
  // Fetches the body of an http(s) URL (capped), for torrents given by URL.
  using UrlFetcher = std::function<common::awaitable<std::string>(const std::string& url)>;
  using SessionStatsCallback = std::function<void(int hops, const std::map<std::string, std::int64_t>& counters)>;
  using StatesCallback = std::function<common::awaitable<void>(const std::vector<DownloadState>&)>;

  static constexpr int SOCKS5_PROXY_TYPE = 2;
  static constexpr double METAINFO_CACHE_PERIOD = 300;
  static constexpr int DHT_READY_NODES = 60;

  struct Options {
    std::shared_ptr<CorvaneConfig> config;  // "libtorrent" and "download_defaults" are read live
    std::filesystem::path state_dir;
    Notifier* notifier = nullptr;
    std::string peer_mid;            // 20 bytes; a random peer ID is used when empty
    std::string bootstrap_infohash;  // 40 hex digits
    std::vector<int> socks_listen_ports;  // index 0 serves hop count 1
    bool dummy_mode = false;
    UrlFetcher fetch_url;
    // Where the plain session listens; the outside world by default, loopback in tests.
    std::string listen_address = "0.0.0.0";
  };

  DownloadManager(common::Executor executor, Options options);
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Creates the checkpoint and lookup folders and starts the periodic tasks.
  void initialize();
  // Restores the downloads from their resume files in the background.
  void start();
  // Checkpoints and stops every download, waits (at most `timeout` seconds) for the engine's
  // disk queue to empty, saves the engine state and closes the sessions.
  common::awaitable<void> shutdown(double timeout = 30);

  // ---- sessions ----
  lt::session* get_session(int hops = 0);
  bool has_session(int hops = 0) const;
  lt::session* create_session(int hops = 0, bool store_listen_port = true);
  bool session_runs_dht(int hops) const;
  // The port of the session's last successful listen (123 in dummy mode).
  std::optional<int> listen_port(int hops = 0) const;
  int libtorrent_port() const { return libtorrent_port_; }

  // ---- downloads ----
  // Starts (or returns the existing) download. Without `tdef`, loads `torrent_file`; with
  // neither, std::invalid_argument "Torrent file must be provided if tdef is not given".
  std::shared_ptr<Download> start_download(const std::optional<std::filesystem::path>& torrent_file = {},
                                           std::shared_ptr<TorrentDef> tdef = nullptr,
                                           std::optional<DownloadConfig> config = {},
                                           bool checkpoint_disabled = false, bool hidden = false);
  // "http(s):", "magnet:" and "file:" URIs; anything else raises std::invalid_argument "invalid uri".
  common::awaitable<std::shared_ptr<Download>> start_download_from_uri(const std::string& uri,
                                                                       std::optional<DownloadConfig> config = {});
  common::awaitable<void> remove_download(std::shared_ptr<Download> download, bool remove_content = false,
                                          bool remove_checkpoint = true);
  // The metainfo of `infohash` (20 bytes) from the cache, an existing download or a hidden
  // lookup download; nothing when it does not arrive within `timeout` seconds.
  common::awaitable<std::optional<BencodeValue>> get_metainfo(const std::string& infohash, double timeout = 30,
                                                              std::optional<int> hops = {},
                                                              std::optional<std::string> url = {},
                                                              bool raise_errors = false);
  common::awaitable<std::shared_ptr<Download>> update_hops(std::shared_ptr<Download> download, int new_hops);
  void update_trackers(const std::string& infohash, const std::vector<std::string>& trackers);

  std::shared_ptr<Download> get_download(const std::string& infohash) const;
  // Every download, in the order they were added.
  std::vector<std::shared_ptr<Download>> get_downloads() const;
  std::vector<std::shared_ptr<Download>> get_channel_downloads() const;
  bool download_exists(const std::string& infohash) const { return get_download(infohash) != nullptr; }
  std::vector<std::shared_ptr<Download>> get_downloads_by_name(const std::string& name, bool channels_only = false) const;
  // True when `download` is the hidden metainfo lookup of its infohash.
  bool is_metainfo_lookup(const Download& download) const;
  std::vector<DownloadState> get_last_download_states() const { return last_states_list_; }
  // An extra callback run with every download snapshot on the periodic states task.
  void set_download_states_callback(StatesCallback callback, double interval = 1.0);

  // ---- resume files ----
  common::awaitable<void> load_checkpoints(common::CancelToken token = {});
  void load_checkpoint(const std::filesystem::path& path);
  void remove_config(const std::string& infohash);
  std::filesystem::path get_checkpoint_dir() const { return state_dir_ / "dlcheckpoints"; }
  std::optional<int> checkpoints_count() const { return checkpoints_count_; }
  int checkpoints_loaded() const { return checkpoints_loaded_; }
  bool all_checkpoints_are_loaded() const { return all_checkpoints_are_loaded_; }

  // ---- engine settings ----
  // The first call records the session's settings; every call merges `settings` (name ->
  // value) into that record and applies them. A value too large raises std::overflow_error.
  void set_session_settings(int hops, const nlohmann::json& settings);
  // The manager's record for the session (empty when none).
  nlohmann::json get_session_settings(int hops) const;
  // Every current setting of the session (empty when there is none).
  nlohmann::json get_session_current_settings(int hops) const;
  // Applies the configured maximum rates (bytes/s, 0 = unlimited) to every session.
  void update_max_rates_from_config();
  void post_session_stats();
  void set_session_stats_callback(SessionStatsCallback callback) { session_stats_callback_ = std::move(callback); }
  // Blocks every address except `addresses` for torrents that have IP filtering on.
  void update_ip_filter(int hops, const std::vector<std::string>& addresses);
  void set_max_connections(int connections, std::optional<int> hops = {});
  static std::string get_libtorrent_version();
  // Rates in KiB/s: 0 unlimited, -1 blocked.
  void set_upload_rate_limit(std::int64_t rate, std::optional<int> hops = {});
  void set_download_rate_limit(std::int64_t rate, std::optional<int> hops = {});
  std::int64_t get_upload_rate_limit(int hops = 0) const;
  std::int64_t get_download_rate_limit(int hops = 0) const;
  const LibtorrentSettings& libtorrent_settings() const;
  const DownloadDefaultsSettings& download_defaults() const;

  // Builds a torrent from local files on a worker thread.
  common::awaitable<CreatedTorrent> create_torrent_file(std::vector<std::filesystem::path> file_path_list,
                                                        BencodeValue params = BencodeValue::dict());

  static ProxySettings get_libtorrent_proxy_settings(const LibtorrentSettings& settings);
  static void set_libtorrent_proxy_settings(LibtorrentSettings& settings, std::int64_t type,
                                            const std::pair<std::string, std::string>& server,
                                            const std::pair<std::string, std::string>& auth);
  static std::int64_t get_libtorrent_max_upload_rate(const LibtorrentSettings& settings);
  static std::int64_t get_libtorrent_max_download_rate(const LibtorrentSettings& settings);

  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::filesystem::path& metadata_tmpdir() const { return metadata_tmpdir_; }
  bool dummy_mode() const { return dummy_mode_; }
  const std::string& peer_mid() const { return peer_mid_; }
  int state_cb_count() const { return state_cb_count_; }
  common::Executor executor() const { return executor_; }

 private:
  struct Session;
  struct MetainfoRequest {
    std::shared_ptr<Download> download;
    int callers = 0;
  };
  struct CachedMetainfo {
    double time = 0;
    BencodeValue meta_info;
  };

  common::awaitable<void> start_handle(std::shared_ptr<Download> download, std::shared_ptr<lt::add_torrent_params> params);
  void process_alerts();
  void route_alert(const EngineAlert& alert, int hops);
  void request_torrent_updates();
  void cleanup_metainfo_cache();
  common::awaitable<void> sesscb_states_callback();
  common::awaitable<void> wait_for_dht();
  void set_shutdown_state(const std::string& state);
  std::vector<int> session_hops() const;
  Session* find_session(int hops) const;

  common::Executor executor_;
  std::shared_ptr<CorvaneConfig> config_;
  std::filesystem::path state_dir_;
  Notifier* notifier_;
  std::string peer_mid_;
  std::string bootstrap_infohash_;
  std::vector<int> socks_listen_ports_;
  bool dummy_mode_;
  UrlFetcher fetch_url_;
  std::string listen_address_;

  std::map<int, std::unique_ptr<Session>> sessions_;
  int libtorrent_port_ = 0;
  std::map<std::string, std::shared_ptr<Download>> downloads_;
  std::vector<std::string> download_order_;
  std::map<std::string, MetainfoRequest> metainfo_requests_;
  std::map<std::string, CachedMetainfo> metainfo_cache_;
  std::set<std::string> hops_updates_running_;
  std::filesystem::path metadata_tmpdir_;
  std::optional<int> checkpoints_count_;
  int checkpoints_loaded_ = 0;
  bool all_checkpoints_are_loaded_ = false;
  SessionStatsCallback session_stats_callback_;
  StatesCallback states_callback_;
  int state_cb_count_ = 0;
  std::vector<DownloadState> last_states_list_;
  std::shared_ptr<common::AsyncEvent> alerts_waiting_;
  common::AsyncEvent dht_ready_;
  bool dht_check_running_ = false;
  struct WorkerPool;
  std::unique_ptr<WorkerPool> worker_pool_;
  TaskManager tasks_;
  common::Logger logger_;
};

}  // namespace corvane
