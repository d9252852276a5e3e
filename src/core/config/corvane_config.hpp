// The core's settings: one struct per section of "corvaned.conf", one typed member per key.
// The file holds only values that differ from their defaults; a broken file is replaced by
// defaults and the error kept for the GUI.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// The directory "CorvaneDownloads" where new downloads go unless the user chose another one.
// Computed once per process.
const std::string& default_download_directory();

struct GeneralSettings {
  std::string log_dir = "log";
  bool version_checker_enabled = true;
  // Where the version check asks for the latest release; tests point them at a local server.
  std::string version_check_url = "https://release.corvane.org";
  std::string version_check_repository_url = "https://api.github.com";
  bool testnet = false;
  std::string version;
};

struct TunnelCommunitySettings {
  bool enabled = true;
  bool exitnode_enabled = false;
  std::int64_t random_slots = 5;
  std::int64_t competing_slots = 15;
  bool testnet = false;
  std::int64_t min_circuits = 3;
  std::int64_t max_circuits = 10;
};

struct BandwidthAccountingSettings {
  bool testnet = false;
  std::int64_t outgoing_query_interval = 30;
  std::int64_t max_tx_returned_in_query = 10;
};

struct BootstrapSettings {
  std::string infohash = "b496932f32daad964e1b63188faabf74d22b45ea";
  bool enabled = true;
  std::int64_t max_download_rate = 1000000;
};

struct VornSettings {
  bool enabled = true;
  std::int64_t port = 7759;
  std::string address = "0.0.0.0";
  std::optional<std::string> bootstrap_override;
  bool statistics = false;
  double walk_interval = 0.5;
  bool walk_scaling_enabled = true;
  double walk_scaling_upper_limit = 3.0;
};

struct DiscoveryCommunitySettings {
  bool enabled = true;
};

struct DhtSettings {
  bool enabled = true;
};

struct WickmereSettings {
  std::string ec_keypair_filename = "ec_peltrow.pem";
  std::string ec_keypair_pubfilename = "ecpub_peltrow.pem";
  std::string testnet_keypair_filename = "ec_wickmere_testnet.pem";
  std::string secondary_key_filename = "secondary_key.pem";
  bool testnet = false;
};

struct WatchFolderSettings {
  bool enabled = false;
  std::string directory;
};

struct ChantSettings {
  bool enabled = true;
  bool manager_enabled = true;
  std::string channels_dir = "channels";
  bool testnet = false;
  std::int64_t queried_peers_limit = 1000;
  std::int64_t max_mapped_query_peers = 3;
  bool channel_edit = false;
};

struct TorrentCheckingSettings {
  bool enabled = true;
};

struct LibtorrentSettings {
  bool enabled = true;
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> proxy_type = 0;
  std::string proxy_server = ":";
  std::string proxy_auth = ":";
  std::int64_t max_connections_download = -1;
  std::int64_t max_download_rate = 0;
  std::int64_t max_upload_rate = 0;
  bool utp = true;
  bool dht = true;
  std::int64_t dht_readiness_timeout = 30;
  bool upnp = true;
  bool natpmp = true;
  bool lsd = true;
  // The address the plain session listens on (and announces from); tests give each node its
  // own loopback address.
  std::string listen_address = "0.0.0.0";
};

struct DownloadDefaultsSettings {
  bool anonymity_enabled = true;
  std::int64_t number_hops = 1;
  bool safeseeding_enabled = true;
  std::string saveas = default_download_directory();
  std::string seeding_mode = "forever";
  double seeding_ratio = 2.0;
  double seeding_time = 60;
  bool channel_download = false;
  bool add_download_to_channel = false;
};

struct ApiSettings {
  bool http_enabled = false;
  std::optional<std::int64_t> http_port = -1;
  bool https_enabled = false;
  std::optional<std::int64_t> https_port = -1;
  std::string https_certfile;
  std::optional<std::string> key;
  bool retry_port = true;
};

struct ResourceMonitorSettings {
  bool enabled = true;
  std::int64_t cpu_priority = 1;
  std::int64_t poll_interval = 5;
  std::int64_t history_size = 20;
};

struct PopularityCommunitySettings {
  bool enabled = true;
  std::string cache_dir = "health_cache";
};

struct RemoteQueryCommunitySettings {
  std::int64_t maximum_payload_size = 1300;
  std::int64_t max_query_peers = 20;
  std::int64_t max_response_size = 100;
  std::int64_t max_channel_query_back = 4;
  bool push_updates_back_enabled = true;
  std::int64_t minimal_blob_size = 200;
  std::int64_t max_entries = 6;
};

// A configuration text that does not follow the rules: unparsable file, unknown key in a
// change request, wrong type, value outside its rule.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CorvaneConfig {
 public:
  GeneralSettings general;
  TunnelCommunitySettings tunnel_community;
  BandwidthAccountingSettings bandwidth_accounting;
  BootstrapSettings bootstrap;
  VornSettings vorn;
  DiscoveryCommunitySettings discovery_community;
  DhtSettings dht;
  WickmereSettings wickmere;
  WatchFolderSettings watch_folder;
  ChantSettings chant;
  TorrentCheckingSettings torrent_checking;
  LibtorrentSettings libtorrent;
  DownloadDefaultsSettings download_defaults;
  ApiSettings api;
  ResourceMonitorSettings resource_monitor;
  PopularityCommunitySettings popularity_community;
  RemoteQueryCommunitySettings remote_query_community;

  // Run-time flag, never written to the file.
  bool gui_test_mode = false;

  // Defaults, with the environment overrides (TESTNET, ...) applied.
  explicit CorvaneConfig(std::filesystem::path state_dir = {}, std::optional<std::filesystem::path> file = {},
                         std::optional<std::string> error = {});

  // Reads `file` (default "corvaned.conf" in `state_dir`). A missing file reads as empty.
  // On an error: with `reset_config_on_error` the broken file is kept as "<file>.bak", a
  // default configuration carrying the error text is written in its place and returned;
  // otherwise ConfigError is thrown.
  static CorvaneConfig load(const std::filesystem::path& state_dir,
                            const std::optional<std::filesystem::path>& file = {},
                            bool reset_config_on_error = false);

  // Parses INI text into a configuration (environment overrides apply to keys it lacks).
  static CorvaneConfig from_ini(const std::string& text, const std::filesystem::path& state_dir = {});

  // Writes the values that differ from their defaults, atomically and owner-only (the file
  // may hold the API key and proxy credentials). Without `file`, the last file used; with no
  // file at all, nothing happens.
  void write(const std::optional<std::filesystem::path>& file = {});

  // The INI text that write() stores.
  std::string to_ini() const;

  const std::optional<std::string>& error() const { return error_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::optional<std::filesystem::path>& file() const { return file_; }
  void set_state_dir(std::filesystem::path dir) { state_dir_ = std::move(dir); }
  void set_file(std::filesystem::path file) { file_ = std::move(file); }

  // A stored path made absolute against the state directory (absolute paths stay as they are).
  std::filesystem::path get_path_as_absolute(const std::string& stored) const;
  // A path stored relative to the state directory when it lies inside it.
  std::string put_path_as_relative(const std::filesystem::path& path) const;

  // Every section and key with its current value ({"libtorrent": {"port": null, ...}, ...}).
  nlohmann::json to_json() const;
  // Applies {section: {key: value}} after checking every value against its key's type and
  // rule: all or nothing. Throws ConfigError naming the key and the rule's message.
  void update_from_json(const nlohmann::json& changes);

  // One key by name, as JSON. Throws ConfigError for an unknown section or key.
  nlohmann::json get_value(const std::string& section, const std::string& key) const;
  void set_value(const std::string& section, const std::string& key, const nlohmann::json& value);

 private:
  std::filesystem::path state_dir_;
  std::optional<std::filesystem::path> file_;
  std::optional<std::string> error_;
};

}  // namespace corvane
