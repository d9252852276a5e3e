// The download manager: libtorrent sessions, alert routing, restore, metainfo lookups, shutdown.
#include "core/components/libtorrent/download_manager.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <random>

#include <boost/asio/thread_pool.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/version.hpp>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "core/components/libtorrent/engine_alert.hpp"
#include "core/components/libtorrent/text_decoding.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"
#include "core/notification_topics.hpp"
#include "core/notifier.hpp"
#include "core/utilities/async_group.hpp"
#include "core/utilities/network_utils.hpp"
#include "core/version.hpp"

namespace corvane {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The ceiling for byte rates. It equals the largest 32-bit signed int, so a clamped rate survives
// the static_cast<int> done before it reaches the engine. rate_to_engine caps converted rates at
// it, and the max-rate getters clamp configured rates into [0, MAX_RATE].
constexpr std::int64_t MAX_RATE = 2147483647;
// Send and receive queue of the engine's sockets, in bytes.
constexpr int SOCKET_BUFFER_SIZE = 4 * 1024 * 1024;
// Time-out of a uTP connection's first SYN, in milliseconds.
constexpr int UTP_CONNECT_TIMEOUT_MS = 500;

// Wall-clock seconds since the epoch, as a double. The metainfo cache stamps its entries with it
// and cleanup_metainfo_cache compares against it, so both sides must use this same clock.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Public DHT routers of the wider BitTorrent network, used when the DHT is on.
constexpr const char* DHT_BOOTSTRAP_NODES =
    "router.bittorrent.com:6881,router.silotis.us:6881,bttracker.debian.org:6881,dht.libtorrent.org:25401";

// The alert types that someone handles; the others are skipped without being copied.
bool is_routed_alert(int type) {
  // Only these types are copied by process_alerts and handed to route_alert; any other queued
  // alert is popped and dropped. A new alert type handled in route_alert or by a download needs an
  // entry here too, or its alerts never arrive.
  switch (type) {
    case lt::add_torrent_alert::alert_type:
    case lt::state_changed_alert::alert_type:
    case lt::metadata_received_alert::alert_type:
    case lt::save_resume_data_alert::alert_type:
    case lt::save_resume_data_failed_alert::alert_type:
    case lt::torrent_checked_alert::alert_type:
    case lt::torrent_finished_alert::alert_type:
    case lt::torrent_removed_alert::alert_type:
    case lt::torrent_error_alert::alert_type:
    case lt::tracker_reply_alert::alert_type:
    case lt::tracker_error_alert::alert_type:
    case lt::tracker_warning_alert::alert_type:
    case lt::performance_alert::alert_type:
    case lt::listen_succeeded_alert::alert_type:
    case lt::peer_disconnected_alert::alert_type:
    case lt::session_stats_alert::alert_type:
    case lt::state_update_alert::alert_type:
    case lt::storage_moved_alert::alert_type:
    case lt::storage_moved_failed_alert::alert_type:
    case lt::file_error_alert::alert_type:
      return true;
    default:
      return false;
  }
}

// Turns a settings pack into a JSON object keyed by setting name, holding only the values the pack
// carries. Each type's indexes form one block starting at its type base, so the three ranges below
// together visit every known setting once.
json settings_to_json(const lt::settings_pack& pack) {
  json out = json::object();
  const auto add_range = [&](int base, int count) {
    for (int index = base; index < base + count; ++index) {
      // A pack from session_params or get_settings may leave settings unset; those are left out
      // rather than written with a default.
      if (!pack.has_val(index)) continue;
      const char* name = lt::name_for_setting(index);
      // Indexes without a name are skipped, so no empty key reaches the JSON.
      if (!name || !*name) continue;
      // The high bits of an index give its type; masking keeps only the type base the cases
      // compare against.
      switch (index & lt::settings_pack::type_mask) {
        case lt::settings_pack::string_type_base:
          // The fingerprint is the member ID, 20 raw bytes: shown as hex.
          out[name] = index == lt::settings_pack::peer_fingerprint ? to_hex(pack.get_str(index))
                                                                   : text::utf8_or_latin1(pack.get_str(index));
          break;
        case lt::settings_pack::int_type_base:
          out[name] = pack.get_int(index);
          break;
        case lt::settings_pack::bool_type_base:
          out[name] = pack.get_bool(index);
          break;
      }
    }
  };
  add_range(lt::settings_pack::string_type_base, lt::settings_pack::num_string_settings);
  add_range(lt::settings_pack::int_type_base, lt::settings_pack::num_int_settings);
  add_range(lt::settings_pack::bool_type_base, lt::settings_pack::num_bool_settings);
  return out;
}

// Settings as text for an error message, without the proxy password.
std::string redacted(json settings) {
  // settings is taken by value, so the caller's object keeps its real password and only the copy
  // being dumped is masked. Without a proxy_password key the dump is unchanged.
  if (settings.contains("proxy_password")) settings["proxy_password"] = "<hidden>";
  return settings.dump();
}

// The inverse of settings_to_json. An unknown name raises std::invalid_argument and an int outside
// int's range raises std::overflow_error. The pack is returned only after every entry has passed,
// so a partly bad object applies nothing.
lt::settings_pack json_to_settings(const json& settings) {
  lt::settings_pack pack;
  for (const auto& [name, value] : settings.items()) {
    const int index = lt::setting_by_name(name);
    if (index < 0) throw std::invalid_argument("Unknown libtorrent setting: " + name);
    switch (index & lt::settings_pack::type_mask) {
      case lt::settings_pack::string_type_base: {
        // Non-string JSON is stored as its JSON text: the number 5 becomes "5" and true becomes
        // "true".
        std::string text = value.is_string() ? value.get<std::string>() : value.dump();
        // The fingerprint arrives as hex, as settings_to_json writes it; text that is not valid
        // hex is stored as it stands.
        if (index == lt::settings_pack::peer_fingerprint) text = from_hex(text).value_or(text);
        pack.set_str(index, std::move(text));
        break;
      }
      case lt::settings_pack::int_type_base: {
        // Booleans are accepted for int settings as 1 or 0. Any other non-number makes
        // get<std::int64_t>() throw the JSON library's type error.
        const auto number = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<std::int64_t>();
        // Example: 3000000000 exceeds int's maximum and throws, and the message carries the whole
        // object with the proxy password hidden.
        if (number > std::numeric_limits<int>::max() || number < std::numeric_limits<int>::min())
          throw std::overflow_error("Overflow error when setting libtorrent sessions with settings: " + redacted(settings));
        pack.set_int(index, static_cast<int>(number));
        break;
      }
      case lt::settings_pack::bool_type_base:
        // Numbers count as true when nonzero, so 2 turns the setting on and 0 turns it off.
        pack.set_bool(index, value.is_boolean() ? value.get<bool>() : value.get<std::int64_t>() != 0);
        break;
    }
  }
  return pack;
}

// Splits at the last colon when last is true, else at the first. "host:8080" with last gives
// {"host", "8080"}; "user:pa:ss" split at the first gives {"user", "pa:ss"}. Text without a colon
// gives {text, ""}, and ":" gives {"", ""}.
std::pair<std::string, std::string> split_at(const std::string& text, bool last) {
  const auto colon = last ? text.rfind(':') : text.find(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Twenty bytes, each the low byte of one std::random_device draw. The constructor falls back to it
// when the given member ID is not exactly 20 bytes, and initialize() uses its hex form to make a
// temporary folder name unlikely to clash.
std::string random_peer_id() {
  std::random_device device;
  std::string id(20, '\0');
  for (auto& c : id) c = static_cast<char>(device() & 0xFF);
  return id;
}

}  // namespace

// One engine session per hop count. The manager owns it through sessions_, and pointers from
// find_session stay valid only until the entry is erased.
struct DownloadManager::Session {
  int hops = 0;
  std::unique_ptr<lt::session> session;
  // A snapshot of the full settings taken at creation, then updated with each object passed to
  // set_session_settings. get_session_current_settings reads the live engine instead.
  json settings_record;  // what the manager applied
  // Set once a session_stats_alert shows no queued or running disk writes; shutdown() waits for
  // this on every session. Nothing sets it back to false.
  bool shutdown_ready = false;
  // The bound port. For the plain session it is filled from listen_port() at creation, and from
  // listen_succeeded_alert afterwards.
  std::optional<int> listen_port;
  // The DHT node count from the last session_stats_alert; the readiness task compares it with
  // DHT_READY_NODES.
  std::int64_t dht_nodes = 0;
};

struct DownloadManager::WorkerPool {
  // A single thread, so session closing and torrent creation run one at a time, off the event
  // loop.
  boost::asio::thread_pool pool{1};
};

DownloadManager::DownloadManager(common::Executor executor, Options options)
    : executor_(executor),
      config_(std::move(options.config)),
      state_dir_(std::move(options.state_dir)),
      notifier_(options.notifier),
      peer_mid_(options.peer_mid.size() == 20 ? std::move(options.peer_mid) : random_peer_id()),
      bootstrap_infohash_(std::move(options.bootstrap_infohash)),
      socks_listen_ports_(std::move(options.socks_listen_ports)),
      dummy_mode_(options.dummy_mode),
      fetch_url_(std::move(options.fetch_url)),
      listen_address_(std::move(options.listen_address)),
      alerts_waiting_(std::make_shared<common::AsyncEvent>()),
      worker_pool_(std::make_unique<WorkerPool>()),
      tasks_(executor, "DownloadManager"),
      logger_(common::get_logger("DownloadManager")) {
  // Without a given configuration the manager runs on a default-constructed one, so config_ is
  // never null after construction.
  if (!config_) config_ = std::make_shared<CorvaneConfig>();
}

DownloadManager::~DownloadManager() {
  // Joining first lets any job still on the worker thread finish before the sessions are
  // destroyed.
  worker_pool_->pool.join();
  // Sessions not closed by shutdown() close here, blocking until the engine has stopped.
  sessions_.clear();
}

const LibtorrentSettings& DownloadManager::libtorrent_settings() const { return config_->libtorrent; }

const DownloadDefaultsSettings& DownloadManager::download_defaults() const { return config_->download_defaults; }

// ------------------------------------------------------------------------- lifecycle

void DownloadManager::initialize() {
  // Errors are only logged. A missing checkpoint folder leaves load_checkpoints with nothing to
  // list, and later resume-file writes fail.
  std::error_code error;
  fs::create_directories(get_checkpoint_dir(), error);
  if (error) logger_->error("Could not create the checkpoint folder {}: {}", get_checkpoint_dir().string(), error.message());
  const auto& settings = config_->libtorrent;
  // With UPnP on, the plain session is made now, so port mapping starts at once instead of with
  // the first download.
  if (settings.upnp && !dummy_mode_) get_session(0);
  // The random hex part keeps separate processes from sharing the folder that metainfo lookups
  // download into; shutdown() deletes the folder.
  metadata_tmpdir_ = fs::temp_directory_path() /
                     ("tmp" + to_hex(random_peer_id()).substr(0, 12) + "corvane_metainfo_tmpdir");
  fs::create_directories(metadata_tmpdir_, error);

  // The loop wakes when the engine's notify callback sets the event, or after one second at the
  // latest.
  tasks_.register_task("process_alerts", [this](common::CancelToken token) -> common::awaitable<void> {
    auto waiting = alerts_waiting_;
    while (!token.cancelled()) {
      // Clearing before processing, not after, matters: an alert that arrives while process_alerts
      // runs sets the event again, so the next wait returns at once instead of sleeping up to a
      // second.
      waiting->clear();
      process_alerts();
      co_await wait_event_for(*waiting, std::chrono::seconds(1), token);
    }
  });
  // The readiness check runs only when a timeout is configured, the DHT is on and the manager is
  // not in dummy mode. In every other case the event is set at once, so wait_for_dht never delays
  // an add.
  if (settings.dht_readiness_timeout > 0 && settings.dht && !dummy_mode_) {
    dht_check_running_ = true;
    tasks_.register_task("check_dht_ready", [this](common::CancelToken token) -> common::awaitable<void> {
      while (!token.cancelled()) {
        // dht_nodes is refreshed by route_alert from the stats that the next line requests, so
        // each check sees the count from about one round earlier. Until the plain session exists
        // the loop only sleeps.
        if (auto* plain = find_session(0); plain && plain->dht_nodes > DHT_READY_NODES) break;
        if (auto* plain = find_session(0)) plain->session->post_session_stats();
        co_await common::sleep_for(std::chrono::seconds(1), token);
      }
      // Cleared before the event is set, so a wait_for_dht that starts later returns without
      // waiting. Leaving the loop through cancellation also lands here and releases the waiters.
      dht_check_running_ = false;
      dht_ready_.set();
    });
  } else {
    dht_ready_.set();
  }
  // Each second every session is asked for a state_update_alert, which route_alert passes to the
  // downloads as their status.
  tasks_.register_periodic("request_torrent_updates", std::chrono::seconds(1), [this]() -> common::awaitable<void> {
    request_torrent_updates();
    co_return;
  });
  // Once a minute, drops lookup results older than METAINFO_CACHE_PERIOD seconds.
  tasks_.register_periodic(
      "task_cleanup_metacache", std::chrono::seconds(60),
      [this]() -> common::awaitable<void> {
        cleanup_metainfo_cache();
        co_return;
      },
      true);
  // Starts the periodic states task; a null callback keeps any callback already set.
  set_download_states_callback(nullptr);
}

void DownloadManager::start() {
  // Named "start" so that shutdown() can cancel a resume pass still in progress.
  tasks_.register_task("start", [this](common::CancelToken token) -> common::awaitable<void> {
    co_await load_checkpoints(token);
  });
}

void DownloadManager::set_shutdown_state(const std::string& state) {
  logger_->info("{}", state);
  if (notifier_) notifier_->notify(topics::CorvaneShutdownState(state));
}

// The order matters. Downloads are stopped and shut down first, then the engine gets time to
// flush, and only then are the background tasks, alert processing included, stopped. Stopping the
// tasks first would also stop the stats alerts that mark sessions ready.
common::awaitable<void> DownloadManager::shutdown(double timeout) {
  // Cancelling the resume pass and the states task first keeps them from adding or moving
  // downloads while the downloads are being stopped.
  tasks_.cancel("start");
  tasks_.cancel("download_states_lc");
  if (!downloads_.empty()) {
    set_shutdown_state("Checkpointing Downloads...");
    {
      AsyncGroup group(executor_);
      // All downloads stop at the same time. A failure to stop one is swallowed, so it cannot keep
      // the others from being shut down next.
      for (const auto& download : get_downloads())
        group.add_task([download](common::CancelToken) -> common::awaitable<void> {
          try {
            co_await download->stop();
          } catch (...) {
          }
        });
      co_await group.wait();
    }
    set_shutdown_state("Shutting down Downloads...");
    {
      AsyncGroup group(executor_);
      for (const auto& download : get_downloads())
        group.add_task([download](common::CancelToken) -> common::awaitable<void> { co_await download->shutdown(); });
      co_await group.wait();
    }
  }
  set_shutdown_state("Shutting down LibTorrent Manager...");
  if (!dummy_mode_) {
    // True while any session has not yet reported idle disk queues.
    const auto not_ready = [this] {
      return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& entry) { return !entry.second->shutdown_ready; });
    };
    // Each round posts stats and then checks ten times at 100 ms intervals. Example: a timeout of
    // 5 allows at most five rounds, about five seconds in all. A timeout below 1 skips the wait
    // entirely.
    while (not_ready() && timeout >= 1) {
      set_shutdown_state("Waiting for LibTorrent to finish...");
      post_session_stats();
      timeout -= 1;
      // The stats arrive within milliseconds when the engine is idle: look again soon.
      for (int step = 0; step < 10 && not_ready(); ++step) co_await common::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // From here on no alerts are processed, so the code below works on the sessions directly.
  co_await tasks_.shutdown();

  if (auto* plain = find_session(0)) {
    try {
      // Only the plain session's settings and DHT state are saved, and create_session reads them
      // back for hops 0 only.
      auto params = plain->session->session_state(lt::session::save_settings | lt::session::save_dht_state);
      // The proxy credentials stay in the owner-only configuration file only.
      params.settings.set_str(lt::settings_pack::proxy_username, "");
      params.settings.set_str(lt::settings_pack::proxy_password, "");
      // session_state returned a copy, so blanking the credentials changes only what is written,
      // not the running session.
      const auto buffer = lt::write_session_params_buf(params, lt::session::save_settings | lt::session::save_dht_state);
      // Written atomically, so a crash part-way through leaves the earlier file in place.
      common::write_file_atomically(state_dir_ / "lt.state", std::string_view(buffer.data(), buffer.size()), true);
    } catch (const std::exception& error) {
      logger_->warn("Could not save the libtorrent state: {}", error.what());
    }
  }

  // Closing a session waits for its trackers and disk threads: do it off the event loop.
  std::vector<std::unique_ptr<lt::session>> closing;
  // The engine objects are moved out before sessions_ is cleared. find_session then returns null,
  // while the engines live on for the worker thread.
  for (auto& [hops, session] : sessions_) closing.push_back(std::move(session->session));
  sessions_.clear();
  if (!closing.empty()) {
    // Each session's abort() is called first and its returned proxy kept, so all sessions wind
    // down side by side. Dropping the proxies then waits for all of them together, on the worker
    // thread.
    auto close_all = [closing = std::make_shared<decltype(closing)>(std::move(closing))]() {
      std::vector<lt::session_proxy> proxies;
      for (auto& session : *closing) proxies.push_back(session->abort());
      closing->clear();
      proxies.clear();
    };
    // The event loop stays free while the worker thread blocks on the engines closing.
    co_await common::run_blocking(worker_pool_->pool.get_executor(), std::move(close_all));
  }

  std::error_code ignored;
  // Errors are ignored, so a leftover temporary folder cannot fail shutdown.
  if (!metadata_tmpdir_.empty()) fs::remove_all(metadata_tmpdir_, ignored);
}

// ------------------------------------------------------------------------- sessions

DownloadManager::Session* DownloadManager::find_session(int hops) const {
  // Returns a non-owning pointer, or null. Unlike get_session it never creates a session.
  const auto found = sessions_.find(hops);
  return found == sessions_.end() ? nullptr : found->second.get();
}

// Returns a copy of the keys, so a loop over the result is unaffected if sessions_ changes
// meanwhile.
std::vector<int> DownloadManager::session_hops() const {
  std::vector<int> hops;
  for (const auto& [h, session] : sessions_) hops.push_back(h);
  return hops;
}

bool DownloadManager::has_session(int hops) const { return find_session(hops) != nullptr; }

lt::session* DownloadManager::get_session(int hops) {
  // In dummy mode there is never an engine. Callers get null and must treat it as nothing to do,
  // as start_handle does.
  if (dummy_mode_) return nullptr;
  if (auto* existing = find_session(hops)) return existing->session.get();
  return create_session(hops);
}

bool DownloadManager::session_runs_dht(int hops) const {
  const auto* session = find_session(hops);
  return session && session->session->is_dht_running();
}

std::optional<int> DownloadManager::listen_port(int hops) const {
  // Dummy mode reports a fixed port, so callers get a value without an engine.
  if (dummy_mode_) return 123;
  const auto* session = find_session(hops);
  if (!session) return std::nullopt;
  return session->listen_port;
}

// Builds an engine session for 0 to 3 hops. Hops 0 is the plain session: it restores lt.state,
// listens on listen_address_, may use the configured proxy and may write its bound port back to
// the configuration. Hops 1 to 3 are hidden sessions on loopback, relayed through the SOCKS5
// server at socks_listen_ports_[hops - 1]. An existing entry for the same hops would be replaced,
// which is why callers go through get_session.
lt::session* DownloadManager::create_session(int hops, bool store_listen_port) {
  if (dummy_mode_) return nullptr;
  if (hops < 0 || hops > 3) throw std::invalid_argument("Number hops must be in range [0..3]");
  auto& settings = config_->libtorrent;
  lt::session_params params;

  if (hops == 0) {
    // The plain session picks up its earlier state (DHT nodes, tuned settings).
    const auto state_file = state_dir_ / "lt.state";
    std::error_code exists_error;
    // An unreadable state file only costs the saved state. The session starts from defaults and
    // shutdown writes a new file.
    if (fs::exists(state_file, exists_error)) {
      try {
        const auto data = common::read_file(state_file);
        lt::error_code error;
        const auto node = lt::bdecode({data.data(), static_cast<std::ptrdiff_t>(data.size())}, error);
        if (error) {
          logger_->warn("the lt.state appears to be corrupt, writing new data on shutdown");
        } else {
          // Everything set below overrides the restored settings, so the manager's own values win
          // over what lt.state held.
          params = lt::read_session_params(node, lt::session::save_settings | lt::session::save_dht_state);
        }
      } catch (const std::exception& error) {
        logger_->warn("could not load libtorrent state, got exception: {}. starting from scratch", error.what());
        params = lt::session_params();
      }
    }
  }

  lt::settings_pack& pack = params.settings;
  // Port 0 with a count of one leaves the choice of outgoing ports to the system.
  pack.set_int(lt::settings_pack::outgoing_port, 0);
  pack.set_int(lt::settings_pack::num_outgoing_ports, 1);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, false);
  pack.set_bool(lt::settings_pack::enable_dht, settings.dht);
  // Port mapping and local discovery would announce a hidden session's address.
  pack.set_bool(lt::settings_pack::enable_upnp, hops == 0 && settings.upnp);
  pack.set_bool(lt::settings_pack::enable_natpmp, hops == 0 && settings.natpmp);
  pack.set_bool(lt::settings_pack::enable_lsd, hops == 0 && settings.lsd);
  // The mask limits which alerts the engine queues at all; is_routed_alert then decides which of
  // the queued ones are copied.
  pack.set_int(lt::settings_pack::alert_mask,
               static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::error | lt::alert_category::status |
                                                           lt::alert_category::storage |
                                                           lt::alert_category::performance_warning |
                                                           lt::alert_category::tracker | lt::alert_category::connect)));
  // A deep queue, so alerts that pile up between process_alerts runs are less likely to be
  // dropped.
  pack.set_int(lt::settings_pack::alert_queue_size, 10000);
  // uTP runs over one UDP socket per session; with the system's default queues (about 200 KiB)
  // a fast peer's burst overflows them, every dropped datagram halves uTP's window, and the
  // transfer crawls. The hidden sessions' UDP goes to their SOCKS5 relay on loopback, the
  // fastest path of all. The engine applies these sizes to its peer sockets as well; the
  // kernel only spends the memory that is actually queued.
  pack.set_int(lt::settings_pack::send_socket_buffer_size, SOCKET_BUFFER_SIZE);
  pack.set_int(lt::settings_pack::recv_socket_buffer_size, SOCKET_BUFFER_SIZE);
  pack.set_str(lt::settings_pack::dht_bootstrap_nodes, DHT_BOOTSTRAP_NODES);

  // A configured port above zero is used as is; otherwise each session gets a randomly picked free
  // port.
  int port = 0;
  if (settings.port && *settings.port > 0) {
    port = static_cast<int>(*settings.port);
  } else {
    port = NetworkUtils::process_instance().get_random_free_port();
  }
  // Recorded with the process-wide NetworkUtils instance.
  NetworkUtils::process_instance().remember(port);

  // Clamped to [0, MAX_RATE], so the int casts below cannot overflow.
  const auto max_upload = get_libtorrent_max_upload_rate(settings);
  const auto max_download = get_libtorrent_max_download_rate(settings);
  pack.set_int(lt::settings_pack::upload_rate_limit, static_cast<int>(max_upload));
  pack.set_int(lt::settings_pack::download_rate_limit, static_cast<int>(max_download));

  if (hops == 0) {
    // Set to the requested port now, and replaced below by the port actually bound.
    libtorrent_port_ = port;
    const std::string version = std::string("Corvane/") + CORVANE_VERSION;
    pack.set_str(lt::settings_pack::user_agent, version);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, settings.utp);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, settings.utp);
    // A peer is tried over uTP first and over TCP when its uTP connect times out. With the
    // engine's 3 s for the first SYN, every peer that speaks only TCP costs 4.5 s before the
    // first byte; with 0.5 s the attempt ends after 1.5 s. That is above nearly every real round
    // trip, so peers that speak uTP keep connecting over uTP (the rest fall back to TCP, as
    // before), and the SYN's timer is no shorter than the engine's floor for any other uTP
    // packet (utp_min_timeout).
    pack.set_int(lt::settings_pack::utp_connect_timeout, UTP_CONNECT_TIMEOUT_MS);
    pack.set_bool(lt::settings_pack::prefer_rc4, true);
    // With max_retry_port_bind at 10 the engine may bind a higher port if this one is taken. The
    // port it really bound is read back after creation.
    pack.set_str(lt::settings_pack::listen_interfaces, listen_address_ + ":" + std::to_string(port));
    pack.set_int(lt::settings_pack::max_retry_port_bind, 10);
    // Both the fingerprint and the client version carry the member ID, the client version in hex.
    pack.set_str(lt::settings_pack::peer_fingerprint, peer_mid_);
    pack.set_str(lt::settings_pack::handshake_client_version, version + "/" + to_hex(peer_mid_));
    // Throughput: bigger send buffers and disk queues than the defaults, enough file handles
    // and peers for a fast swarm.
    pack.set_int(lt::settings_pack::send_buffer_watermark, 3 * 1024 * 1024);
    pack.set_int(lt::settings_pack::send_buffer_low_watermark, 1024 * 1024);
    pack.set_int(lt::settings_pack::send_buffer_watermark_factor, 150);
    pack.set_int(lt::settings_pack::max_queued_disk_bytes, 16 * 1024 * 1024);
    pack.set_int(lt::settings_pack::aio_threads, 4);
    pack.set_int(lt::settings_pack::file_pool_size, 500);
    pack.set_int(lt::settings_pack::connections_limit, 400);
    const auto proxy = get_libtorrent_proxy_settings(settings);
    // Proxy type 0 means no proxy, and the other proxy settings are then left alone.
    pack.set_int(lt::settings_pack::proxy_type, static_cast<int>(proxy.type));
    if (proxy.type > 0) {
      pack.set_bool(lt::settings_pack::proxy_hostnames, true);
      pack.set_bool(lt::settings_pack::proxy_peer_connections, true);
      // Host and port are set only when both parts are present; std::atoi turns a non-numeric port
      // into 0.
      if (!proxy.server.first.empty() && !proxy.server.second.empty()) {
        pack.set_str(lt::settings_pack::proxy_hostname, proxy.server.first);
        pack.set_int(lt::settings_pack::proxy_port, std::atoi(proxy.server.second.c_str()));
      }
      // Types 3 and 5 are the engine's proxy kinds that take a username and password.
      if (proxy.type == 3 || proxy.type == 5) {
        pack.set_str(lt::settings_pack::proxy_username, proxy.auth.first);
        pack.set_str(lt::settings_pack::proxy_password, proxy.auth.second);
      }
    }
  } else {
    // The hidden sessions talk only to their local SOCKS5 server: they listen on loopback, make
    // no TCP peer connections, and send trackers and uTP through the proxy. No outgoing
    // interface is named: with a proxy the engine's UDP socket is its proxy socket, and naming
    // an interface makes it refuse every uTP connection made over that socket.
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, true);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, true);
    pack.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_tcp, false);
    pack.set_bool(lt::settings_pack::anonymous_mode, true);
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(port));
    pack.set_int(lt::settings_pack::proxy_type, SOCKS5_PROXY_TYPE);
    pack.set_bool(lt::settings_pack::proxy_hostnames, true);
    pack.set_bool(lt::settings_pack::proxy_peer_connections, true);
    pack.set_bool(lt::settings_pack::proxy_tracker_connections, true);
    pack.set_str(lt::settings_pack::proxy_hostname, "127.0.0.1");
    // Hops 1 uses the first SOCKS5 port and hops 3 the third.
    const auto index = static_cast<std::size_t>(hops - 1);
    // Without its SOCKS5 server the session has nowhere to send to: port 0 never connects.
    pack.set_int(lt::settings_pack::proxy_port, index < socks_listen_ports_.size() ? socks_listen_ports_[index] : 0);
  }

  auto session = std::make_unique<Session>();
  session->hops = hops;
  session->session = std::make_unique<lt::session>(std::move(params));
  // Records the settings the session actually started with, restored state included.
  session->settings_record = settings_to_json(session->session->get_settings());
  std::weak_ptr<common::AsyncEvent> waiting = alerts_waiting_;
  auto executor = executor_;
  // The notify callback runs on an engine thread, so it only posts to the manager's executor,
  // which sets the event there. The weak pointer makes a late notification do nothing once the
  // event is gone.
  session->session->set_alert_notify([waiting, executor]() {
    boost::asio::post(executor, [waiting]() {
      if (auto event = waiting.lock()) event->set();
    });
  });
  auto* raw = session->session.get();
  sessions_[hops] = std::move(session);
  // A hidden session's filter blocks every peer address except the single one listed;
  // update_ip_filter can replace that list later.
  if (hops > 0) update_ip_filter(hops, {"1.1.1.1"});

  // Only the plain session reads its port here; a hidden session's port comes from its
  // listen_succeeded_alert.
  if (hops == 0) {
    const int bound = raw->listen_port();
    if (bound > 0) {
      sessions_[hops]->listen_port = bound;
      // Example: with 6000 configured but taken, the engine may bind 6001. The configuration then
      // becomes 6001 when store_listen_port is set, so the next start asks for 6001.
      if (bound != port && store_listen_port) config_->libtorrent.port = bound;
      libtorrent_port_ = bound;
    }
  }
  return raw;
}

// A missing session is ignored. The pack is built before the record is touched, so a bad object
// raises before anything changes.
void DownloadManager::set_session_settings(int hops, const json& settings) {
  auto* session = find_session(hops);
  if (!session) return;
  const auto pack = json_to_settings(settings);
  // Merged key by key: recorded keys not named here keep their values.
  for (const auto& [name, value] : settings.items()) session->settings_record[name] = value;
  session->session->apply_settings(pack);
}

// Returns what the manager has asked for, not the live values; an unknown session gives an empty
// object.
json DownloadManager::get_session_settings(int hops) const {
  const auto* session = find_session(hops);
  return session ? session->settings_record : json::object();
}

json DownloadManager::get_session_current_settings(int hops) const {
  const auto* session = find_session(hops);
  return session ? settings_to_json(session->session->get_settings()) : json::object();
}

// Applies the configured limits, clamped, to every existing session again.
void DownloadManager::update_max_rates_from_config() {
  const auto& settings = config_->libtorrent;
  for (const auto hops : session_hops())
    set_session_settings(hops, {{"upload_rate_limit", get_libtorrent_max_upload_rate(settings)},
                                {"download_rate_limit", get_libtorrent_max_download_rate(settings)}});
}

void DownloadManager::post_session_stats() {
  for (const auto& [hops, session] : sessions_) session->session->post_session_stats();
}

// Replaces the whole filter. All IPv4 and IPv6 is blocked, then each listed address on its own is
// allowed again with flag 0. An empty list blocks every peer, and invalid entries are logged and
// skipped.
void DownloadManager::update_ip_filter(int hops, const std::vector<std::string>& addresses) {
  auto* session = find_session(hops);
  if (!session) return;
  lt::ip_filter filter;
  filter.add_rule(boost::asio::ip::make_address("0.0.0.0"), boost::asio::ip::make_address("255.255.255.255"),
                  lt::ip_filter::blocked);
  filter.add_rule(boost::asio::ip::make_address("::"),
                  boost::asio::ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), lt::ip_filter::blocked);
  for (const auto& address : addresses) {
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    if (error) {
      logger_->warn("Ignoring an invalid address for the IP filter: {}", address);
      continue;
    }
    filter.add_rule(parsed, parsed, 0);
  }
  session->session->set_ip_filter(std::move(filter));
}

// A null hops applies to every existing session; a session made later starts with create_session's
// own limit.
void DownloadManager::set_max_connections(int connections, std::optional<int> hops) {
  for (const auto h : session_hops())
    if (!hops || *hops == h) set_session_settings(h, {{"connections_limit", connections}});
}

std::string DownloadManager::get_libtorrent_version() { return lt::version(); }

namespace {
// Converts a limit in KiB/s to the engine's bytes/s, keeping two special values: 0 stays 0
// (unlimited) and -1 becomes 1 (blocked). Example: 100 becomes 102400, and a huge value is capped
// at MAX_RATE.
std::int64_t rate_to_engine(std::int64_t rate) {
  if (rate == 0) return 0;    // unlimited
  if (rate == -1) return 1;   // blocked
  return std::min<std::int64_t>(rate * 1024, MAX_RATE);
}
// The inverse of rate_to_engine, rounding down. 102400 gives 100, 1 gives -1 (blocked), zero or
// negative gives 0, and 1500 gives 1.
std::int64_t rate_from_engine(std::int64_t rate) {
  if (rate <= 0) return 0;
  if (rate == 1) return -1;
  return rate / 1024;
}
}  // namespace

void DownloadManager::set_upload_rate_limit(std::int64_t rate, std::optional<int> hops) {
  // Each matching session gets the converted limit, sent together with the outgoing-port values
  // that create_session also sets.
  for (const auto h : session_hops())
    if (!hops || *hops == h)
      set_session_settings(h, {{"upload_rate_limit", rate_to_engine(rate)}, {"outgoing_port", 0}, {"num_outgoing_ports", 1}});
}

void DownloadManager::set_download_rate_limit(std::int64_t rate, std::optional<int> hops) {
  for (const auto h : session_hops())
    if (!hops || *hops == h) set_session_settings(h, {{"download_rate_limit", rate_to_engine(rate)}});
}

// A missing session reads as 0, the same as unlimited.
std::int64_t DownloadManager::get_upload_rate_limit(int hops) const {
  const auto* session = find_session(hops);
  return session ? rate_from_engine(session->session->get_settings().get_int(lt::settings_pack::upload_rate_limit)) : 0;
}

std::int64_t DownloadManager::get_download_rate_limit(int hops) const {
  const auto* session = find_session(hops);
  return session ? rate_from_engine(session->session->get_settings().get_int(lt::settings_pack::download_rate_limit)) : 0;
}

// Reads the stored server and credential strings. The server is split at its last colon and the
// credentials at their first, so a password may contain colons. A missing type reads as 0.
ProxySettings DownloadManager::get_libtorrent_proxy_settings(const LibtorrentSettings& settings) {
  ProxySettings proxy;
  proxy.type = settings.proxy_type.value_or(0);
  proxy.server = split_at(settings.proxy_server, true);
  proxy.auth = split_at(settings.proxy_auth, false);
  return proxy;
}

// The write side of get_libtorrent_proxy_settings. Type 0 stores ":" as the server, and any type
// other than 3 or 5 stores ":" as the credentials; both read back as two empty parts.
void DownloadManager::set_libtorrent_proxy_settings(LibtorrentSettings& settings, std::int64_t type,
                                                    const std::pair<std::string, std::string>& server,
                                                    const std::pair<std::string, std::string>& auth) {
  settings.proxy_type = type;
  settings.proxy_server = type == 0 ? ":" : server.first + ":" + server.second;
  settings.proxy_auth = (type == 3 || type == 5) ? auth.first + ":" + auth.second : ":";
}

// Negative configured rates become 0.
std::int64_t DownloadManager::get_libtorrent_max_upload_rate(const LibtorrentSettings& settings) {
  return std::clamp<std::int64_t>(settings.max_upload_rate, 0, MAX_RATE);
}

std::int64_t DownloadManager::get_libtorrent_max_download_rate(const LibtorrentSettings& settings) {
  return std::clamp<std::int64_t>(settings.max_download_rate, 0, MAX_RATE);
}

// ------------------------------------------------------------------------- alerts

void DownloadManager::process_alerts() {
  // The loop runs over a copy of the keys. A session gone by the time its turn comes is skipped.
  for (const auto hops : session_hops()) {
    auto* session = find_session(hops);
    if (!session) continue;
    std::vector<lt::alert*> alerts;
    // pop_alerts hands out pointers into the engine's own storage, valid only until the next pop
    // on this session.
    session->session->pop_alerts(&alerts);
    // The alert objects live until the next pop: copy what is needed first.
    std::vector<EngineAlert> copied;
    copied.reserve(alerts.size());
    for (const auto* alert : alerts)
      if (is_routed_alert(alert->type())) copied.push_back(make_engine_alert(*alert));
    for (const auto& alert : copied) {
      // An exception from one alert is reported, and the remaining alerts are still routed.
      try {
        route_alert(alert, hops);
      } catch (...) {
        common::report_unhandled_error(std::current_exception(), "DownloadManager.process_alerts");
      }
    }
  }
}

// Dispatches one copied alert from the session for hops. Status batches go to every download they
// name, alerts with an infohash go to that download, and listen, peer and stats alerts update the
// session or send a notification.
void DownloadManager::route_alert(const EngineAlert& alert, int hops) {
  auto* session = find_session(hops);
  // Statuses for infohashes with no download are only logged.
  if (alert.type == "state_update_alert") {
    for (const auto& status : alert.statuses) {
      auto download = get_download(status.info_hash);
      if (download)
        download->update_lt_status(status);
      else
        logger_->debug("Got state_update for unknown torrent {}", to_hex(status.info_hash));
    }
  }

  if (!alert.info_hash.empty()) {
    auto download = get_download(alert.info_hash);
    if (download) {
      const bool has_handle = download->has_handle();
      // A download with a valid handle gets every alert. Without a handle, only add_torrent_alert
      // gets through, since it brings one. With a handle that is no longer valid, only
      // torrent_removed_alert gets through, which ends remove_download's wait. Anything else is
      // dropped.
      if (download->handle_is_valid() || (!has_handle && alert.type == "add_torrent_alert") ||
          (has_handle && alert.type == "torrent_removed_alert")) {
        download->process_alert(alert);
      } else {
        logger_->debug("Got alert for download without handle {}: {}", to_hex(alert.info_hash), alert.type);
      }
    } else if (alert.type == "add_torrent_alert" && alert.handle.is_valid() && session) {
      // Its download was removed while the engine was adding it: do not leave it running.
      logger_->info("Removing torrent {} whose download is gone", to_hex(alert.info_hash));
      session->session->remove_torrent(alert.handle);
    }
  }

  // Anonymous sessions listen only through their proxy's UDP socket: that port is theirs.
  if (alert.type == "listen_succeeded_alert" && session && (alert.listen_tcp || session->hops > 0)) {
    session->listen_port = alert.listen_port;
  } else if (alert.type == "peer_disconnected_alert") {
    // Peer IDs of any length other than 20 are not reported.
    if (notifier_ && alert.peer_id.size() == 20) notifier_->notify(topics::PeerDisconnected(alert.peer_id));
  } else if (alert.type == "session_stats_alert" && session) {
    const auto counter = [&](const char* name) {
      const auto found = alert.counters.find(name);
      // A counter missing from the alert reads as 0, which for the disk counters counts as idle.
      return found == alert.counters.end() ? 0 : found->second;
    };
    // All three counters must be zero. A single queued job or pending write byte leaves the flag
    // as it was.
    if (counter("disk.queued_disk_jobs") == 0 && counter("disk.queued_write_bytes") == 0 &&
        counter("disk.num_write_jobs") == 0)
      session->shutdown_ready = true;
    session->dht_nodes = counter("dht.dht_nodes");
    if (session_stats_callback_) session_stats_callback_(hops, alert.counters);
  }
}

void DownloadManager::request_torrent_updates() {
  // Asks each session for a state_update_alert covering its torrents; route_alert delivers the
  // statuses.
  for (const auto& [hops, session] : sessions_) session->session->post_torrent_updates(lt::status_flags_t::all());
}

void DownloadManager::cleanup_metainfo_cache() {
  // Example: if METAINFO_CACHE_PERIOD were 300, an entry stamped 400 s ago would go and one
  // stamped 200 s ago would stay.
  const double oldest = now_seconds() - METAINFO_CACHE_PERIOD;
  std::erase_if(metainfo_cache_, [oldest](const auto& entry) { return entry.second.time < oldest; });
}

common::awaitable<void> DownloadManager::wait_for_dht() {
  // Returns at once when no readiness check is running, including after the check has ended.
  if (!dht_check_running_) co_return;
  const auto limit = std::chrono::seconds(config_->libtorrent.dht_readiness_timeout);
  // Waits at most dht_readiness_timeout seconds. A timeout only logs, and the add goes ahead
  // anyway.
  const bool ready = co_await wait_event_for(dht_ready_, limit, {});
  if (!ready) logger_->warn("Timeout waiting for libtorrent DHT getting enough peers");
}

// ------------------------------------------------------------------------- downloads

std::shared_ptr<Download> DownloadManager::get_download(const std::string& infohash) const {
  // Returns null for an unknown infohash.
  const auto found = downloads_.find(infohash);
  return found == downloads_.end() ? nullptr : found->second;
}

// Follows download_order_, so results come in the order downloads were first added. Each place
// that adds a key to downloads_ checks contains first, so an infohash appears in the order only
// once.
std::vector<std::shared_ptr<Download>> DownloadManager::get_downloads() const {
  std::vector<std::shared_ptr<Download>> downloads;
  for (const auto& infohash : download_order_)
    if (auto download = get_download(infohash)) downloads.push_back(std::move(download));
  return downloads;
}

std::vector<std::shared_ptr<Download>> DownloadManager::get_channel_downloads() const {
  auto downloads = get_downloads();
  std::erase_if(downloads, [](const auto& download) { return !download->config().get_channel_download(); });
  return downloads;
}

std::vector<std::shared_ptr<Download>> DownloadManager::get_downloads_by_name(const std::string& name,
                                                                              bool channels_only) const {
  auto downloads = channels_only ? get_channel_downloads() : get_downloads();
  // Compares the exact UTF-8 name.
  std::erase_if(downloads, [&](const auto& download) { return download->get_def()->get_name_utf8() != name; });
  return downloads;
}

// True only if a lookup is registered for this infohash and it is this very object, compared by
// address, not a later download with the same infohash.
bool DownloadManager::is_metainfo_lookup(const Download& download) const {
  const auto found = metainfo_requests_.find(download.infohash());
  return found != metainfo_requests_.end() && found->second.download.get() == &download;
}

// If a non-lookup download already exists for the infohash, it returns that one after adding any
// new trackers, and the passed config is ignored. Otherwise it builds a new Download and schedules
// start_handle for it. The new download enters downloads_ here only when no lookup is registered.
// When one is, start_handle takes over the lookup's slot, or get_metainfo fills the slot itself.
std::shared_ptr<Download> DownloadManager::start_download(const std::optional<fs::path>& torrent_file,
                                                          std::shared_ptr<TorrentDef> tdef,
                                                          std::optional<DownloadConfig> config, bool checkpoint_disabled,
                                                          bool hidden) {
  // Without a config, the download gets the configured default hops, safe seeding and destination.
  if (!config) config = DownloadConfig::from_defaults(config_->download_defaults, state_dir_);
  if (!tdef) {
    if (!torrent_file) throw std::invalid_argument("Torrent file must be provided if tdef is not given");
    tdef = TorrentDef::load(*torrent_file);
  }
  const auto infohash = tdef->get_infohash();
  // A lookup download for the same infohash does not count here, so a real start replaces it.
  if (auto existing = get_download(infohash); existing && !is_metainfo_lookup(*existing)) {
    const auto known = existing->get_def()->get_trackers_as_single_tuple();
    std::vector<std::string> missing;
    for (const auto& tracker : tdef->get_trackers_as_single_tuple())
      if (std::find(known.begin(), known.end(), tracker) == known.end()) missing.push_back(tracker);
    if (!missing.empty()) update_trackers(infohash, missing);
    return existing;
  }

  std::error_code error;
  // get_dest_dir may fill in the default folder for an empty destination. The folder is created
  // before the engine writes to it, and a failure only logs.
  const auto destination = config->get_dest_dir();
  fs::create_directories(destination, error);
  if (error) logger_->error("Unable to create the download destination directory.");
  // A resumed download keeps its saved time; only a new one is stamped with the current time in
  // seconds.
  if (config->get_time_added() == 0) config->set_time_added(static_cast<std::int64_t>(std::time(nullptr)));

  Download::Options options;
  options.config = std::move(config);
  options.download_defaults = &config_->download_defaults;
  options.notifier = notifier_;
  options.state_dir = state_dir_;
  options.download_manager = this;
  options.checkpoint_disabled = checkpoint_disabled;
  // Bootstrap downloads are always hidden.
  options.hidden = hidden || options.config->get_bootstrap_download();
  options.dummy = dummy_mode_;
  auto download = std::make_shared<Download>(executor_, tdef, std::move(options));
  // Taken from the new download now, so the task below holds its own copy of the add parameters.
  auto params = std::make_shared<lt::add_torrent_params>(download->get_atp());

  const auto lookup = metainfo_requests_.find(infohash);
  if (lookup == metainfo_requests_.end() || lookup->second.download == download) {
    if (!downloads_.contains(infohash)) download_order_.push_back(infohash);
    downloads_[infohash] = download;
  }
  // In dummy mode the download exists only on the manager's side; no engine add is ever scheduled.
  if (!dummy_mode_)
    tasks_.register_task("", [this, download, params](common::CancelToken) -> common::awaitable<void> {
      co_await start_handle(download, params);
    });
  return download;
}

// Puts a download into its session's engine and returns once the download reports being added. It
// creates the session on first use and takes over the slot of a different lookup download for the
// same infohash. It then either adopts a torrent the engine already holds or adds the torrent
// asynchronously.
common::awaitable<void> DownloadManager::start_handle(std::shared_ptr<Download> download,
                                                      std::shared_ptr<lt::add_torrent_params> params) {
  const auto infohash = download->infohash();
  logger_->debug("Starting handle for {} (save path {}, resume data <skipped in log>)", to_hex(infohash),
                 params->save_path);
  auto* session = get_session(static_cast<int>(download->config().get_hops()));
  if (!session) co_return;
  // The other lookup is removed with its content before this download claims the slot, so its
  // torrent is gone before this one is added.
  if (auto lookup = metainfo_requests_.find(infohash);
      lookup != metainfo_requests_.end() && lookup->second.download != download) {
    logger_->info("Cancelling metainfo request(s) for infohash:{}", to_hex(infohash));
    auto lookup_download = lookup->second.download;
    metainfo_requests_.erase(lookup);
    co_await remove_download(lookup_download, true, false);
    if (!downloads_.contains(infohash)) download_order_.push_back(infohash);
    downloads_[infohash] = download;
  }
  lt::sha1_hash hash;
  // The engine hash is taken from the first 20 bytes of the infohash, so infohash must hold at
  // least 20 bytes.
  std::copy_n(infohash.begin(), 20, hash.begin());
  // A torrent the engine already holds is not added twice. The download gets a made-up
  // add_torrent_alert carrying the existing handle, as if the add had just happened.
  if (auto existing = session->find_torrent(hash); existing.is_valid()) {
    EngineAlert synthetic;
    synthetic.type = "add_torrent_alert";
    synthetic.handle = existing;
    download->post_alert(std::move(synthetic));
  } else {
    // The DHT wait comes before the add is marked pending. A removal during the wait therefore
    // does not wait for an add that was never requested, and an add that lands after its download
    // is gone is undone in route_alert.
    co_await wait_for_dht();
    // Set right before the request, so remove_download waits for the engine's answer instead of
    // leaving the torrent behind.
    download->set_engine_add_pending(true);
    session->async_add_torrent(std::move(*params));
  }
  try {
    // A failed add is only logged, at debug level.
    co_await download->future_added().wait();
  } catch (const std::exception& error) {
    logger_->debug("Torrent {} was not added: {}", to_hex(infohash), error.what());
  }
}

common::awaitable<std::shared_ptr<Download>> DownloadManager::start_download_from_uri(
    const std::string& uri, std::optional<DownloadConfig> config) {
  // The scheme is the text before the first colon, lowercased, so "HTTPS:" and "Magnet:" also
  // match. A URI without a colon has an empty scheme and ends in std::invalid_argument.
  const auto colon = uri.find(':');
  std::string scheme = colon == std::string::npos ? "" : uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "http" || scheme == "https") {
    if (!fetch_url_) throw std::runtime_error("Torrents cannot be fetched over HTTP here");
    const auto body = co_await fetch_url_(uri);
    // The fetched body is parsed as a torrent file; a fetch or parse error reaches the caller.
    co_return start_download({}, TorrentDef::load_from_memory(body), std::move(config));
  }
  if (scheme == "magnet") {
    const auto link = parse_magnetlink(uri);
    if (!link.infohash) throw std::runtime_error("Missing infohash");
    // If a lookup result is cached for the infohash, the magnet starts at once with full metainfo.
    if (auto cached = metainfo_cache_.find(*link.infohash); cached != metainfo_cache_.end())
      co_return start_download({}, TorrentDef::load_from_dict(cached->second.meta_info), std::move(config));
    // Otherwise the download starts without metainfo. It is named from the link, or "Unknown
    // name", and keeps the URI.
    co_return start_download(
        {}, std::make_shared<TorrentDefNoMetainfo>(*link.infohash, link.name.value_or("Unknown name"), uri),
        std::move(config));
  }
  if (scheme == "file") {
    co_return start_download(file_uri_to_path(uri), nullptr, std::move(config));
  }
  throw std::invalid_argument("invalid uri");
}

// Takes a download out of the engine and out of the manager. It waits up to 10 s for a pending add
// and up to 30 s for the engine's removal, then shuts the download down. The manager's entry, and
// the resume file when asked, go only if the entry still holds this very object, so a newer
// download for the same infohash is left alone.
common::awaitable<void> DownloadManager::remove_download(std::shared_ptr<Download> download, bool remove_content,
                                                         bool remove_checkpoint) {
  const auto infohash = download->infohash();
  if (download->engine_add_pending()) {
    // Removing it now would leave the torrent the engine is adding behind: wait for it.
    try {
      // A wait that ends through cancellation does not stop the removal.
      co_await download->future_added().wait_for(std::chrono::seconds(10));
    } catch (const common::Cancelled&) {
    }
  }
  if (download->has_handle()) {
    if (download->handle_is_valid()) {
      if (auto* session = find_session(static_cast<int>(download->config().get_hops()))) {
        // delete_files also removes the downloaded data; without it the files stay on disk.
        session->session->remove_torrent(download->handle(),
                                         remove_content ? lt::session::delete_files : lt::remove_flags_t{});
        try {
          // The wait ends when torrent_removed_alert reaches the download through route_alert.
          co_await download->future_removed().wait_for(std::chrono::seconds(30));
        } catch (const common::Cancelled&) {
        }
      }
    }
  } else {
    logger_->debug("Cannot remove handle {} because it does not exists", to_hex(infohash));
  }
  co_await download->shutdown();
  if (auto found = downloads_.find(infohash); found != downloads_.end() && found->second == download) {
    downloads_.erase(found);
    std::erase(download_order_, infohash);
    if (remove_checkpoint) remove_config(infohash);
  } else {
    logger_->debug("Cannot remove unknown download");
  }
}

// Deletes the hex-named .conf file from the checkpoint folder, unless the download has come back
// meanwhile. A file that does not exist is not an error.
void DownloadManager::remove_config(const std::string& infohash) {
  if (downloads_.contains(infohash)) {
    logger_->warn("Download is back, restarted? Cancelling removal! {}", to_hex(infohash));
    return;
  }
  const auto path = get_checkpoint_dir() / (to_hex(infohash) + ".conf");
  std::error_code error;
  fs::remove(path, error);
  if (error) logger_->warn("Could not remove state: {}", error.message());
}

// Returns an infohash's metainfo dictionary from one of three places: the cache, an existing
// download, or a hidden, upload-only lookup download in the temporary folder. Concurrent callers
// share one lookup, counted in callers, and the last one to leave removes it with its content.
// Results are cached. On failure it returns nothing, or rethrows when raise_errors is set.
common::awaitable<std::optional<BencodeValue>> DownloadManager::get_metainfo(const std::string& infohash,
                                                                             double timeout, std::optional<int> hops,
                                                                             std::optional<std::string> url,
                                                                             bool raise_errors) {
  if (auto cached = metainfo_cache_.find(infohash); cached != metainfo_cache_.end()) co_return cached->second.meta_info;

  std::shared_ptr<Download> download;
  bool registered = false;
  // Joining a running lookup adds this caller to its count.
  if (auto running = metainfo_requests_.find(infohash); running != metainfo_requests_.end()) {
    ++running->second.callers;
    download = running->second.download;
    registered = true;
  } else if (auto existing = get_download(infohash)) {
    // A normal download is used as it is and not registered, so it is never removed here.
    download = existing;
  } else {
    try {
      auto tdef = std::make_shared<TorrentDefNoMetainfo>(infohash, "metainfo request", url);
      DownloadConfig config(state_dir_);
      // The argument gives the hops, or the default hops when it is absent.
      config.set_hops(hops.value_or(static_cast<int>(config_->download_defaults.number_hops)));
      // Upload mode keeps the lookup from fetching piece data, since only the metadata is needed.
      config.set_upload_mode(true);
      config.set_dest_dir(metadata_tmpdir_);
      // Register first, so start_download sees the lookup and files it as such.
      metainfo_requests_[infohash] = {nullptr, 1};
      download = start_download({}, tdef, std::move(config), true, true);
      metainfo_requests_[infohash].download = download;
      if (!downloads_.contains(infohash)) download_order_.push_back(infohash);
      downloads_[infohash] = download;
      registered = true;
    } catch (const std::exception& error) {
      // A failed start leaves no registration behind, so a later call tries again from scratch.
      metainfo_requests_.erase(infohash);
      logger_->warn("{}: {}", common::exception_class_name(error), error.what());
      if (raise_errors) throw;
      co_return std::nullopt;
    }
  }

  std::optional<BencodeValue> metainfo;
  std::exception_ptr failure;
  // A definition that already holds metainfo answers at once, with no waiting.
  if (const auto* existing = download->get_def()->get_metainfo()) {
    metainfo = *existing;
  } else {
    try {
      // An empty result means the timeout passed. Example: a timeout of 2.5 waits 2.5 s on the
      // common clock.
      metainfo = co_await download->future_metainfo().wait_for(
          std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(timeout)));
      if (!metainfo) {
        logger_->warn("TimeoutError:  (timeout={})", timeout);
        failure = std::make_exception_ptr(std::runtime_error("Timeout while waiting for metainfo"));
      }
    } catch (const std::exception& error) {
      logger_->warn("{}: {} (timeout={})", common::exception_class_name(error), error.what(), timeout);
      failure = std::current_exception();
    }
    if (!metainfo) logger_->info("Failed to retrieve metainfo for {}", to_hex(infohash));
  }
  // A result is stamped with the current time and served from the cache until
  // cleanup_metainfo_cache drops it.
  if (metainfo) metainfo_cache_[infohash] = {now_seconds(), *metainfo};

  // A lookup download goes away with its last caller, whether it found the metainfo or not.
  if (registered) {
    // Example: two callers share a lookup, so the count is 2. The first to finish lowers it to 1
    // and leaves the download running. The second lowers it to 0, erases the entry and removes the
    // download with its files. If start_handle replaced the lookup meanwhile, the entry is gone
    // and nothing is removed here.
    if (auto running = metainfo_requests_.find(infohash);
        running != metainfo_requests_.end() && running->second.download == download && --running->second.callers <= 0) {
      metainfo_requests_.erase(running);
      co_await remove_download(download, true);
    }
  }
  // A timeout or wait error is rethrown only on request, and only when a failure was recorded.
  if (!metainfo && raise_errors && failure) std::rethrow_exception(failure);
  co_return metainfo;
}

// Moves a download to another hop count by restarting it. Resume data is saved first, then the old
// download is removed with its resume file but not its content. A copy of its config with the new
// hops starts it again. Safe seeding is turned off in the copy, so the states callback does not
// move it a second time.
common::awaitable<std::shared_ptr<Download>> DownloadManager::update_hops(std::shared_ptr<Download> download,
                                                                          int new_hops) {
  logger_->info("Updating the amount of hops of download {}", download->to_string());
  // Saved before removal, while the handle still exists.
  co_await download->save_resume_data();
  co_await remove_download(download, false, true);
  auto config = download->config().copy();
  config.set_hops(new_hops);
  config.set_safe_seeding(false);
  co_return start_download({}, download->get_def(), std::move(config));
}

// Adds trackers the download does not yet use, both in the engine and in its definition, then
// checkpoints it. An unknown infohash, or a list with nothing new, changes nothing.
void DownloadManager::update_trackers(const std::string& infohash, const std::vector<std::string>& trackers) {
  auto download = get_download(infohash);
  if (!download) return;
  // With a live handle the engine's current list is compared against; otherwise the definition's
  // list is.
  auto old_trackers = download->handle_is_valid() ? download->get_tracker_urls()
                                                  : download->get_def()->get_trackers_as_single_tuple();
  std::vector<std::string> new_trackers;
  // Skips trackers already known and duplicates within the argument, keeping first-seen order.
  for (const auto& tracker : trackers)
    if (std::find(old_trackers.begin(), old_trackers.end(), tracker) == old_trackers.end() &&
        std::find(new_trackers.begin(), new_trackers.end(), tracker) == new_trackers.end())
      new_trackers.push_back(tracker);
  if (new_trackers.empty()) return;
  download->add_trackers(new_trackers);

  const auto tdef = download->get_def();
  if (!tdef->has_metainfo()) {
    // Without metainfo, the definition is rebuilt from the download's magnet link.
    auto magnet = download->get_magnet_link();
    download->set_def(std::make_shared<TorrentDefNoMetainfo>(tdef->get_infohash(), tdef->get_name_utf8(), magnet));
  } else {
    BencodeValue metainfo = *tdef->get_metainfo();
    std::vector<std::string> all = old_trackers;
    all.insert(all.end(), new_trackers.begin(), new_trackers.end());
    // More than one tracker goes into a single-tier announce-list; exactly one is written as
    // announce.
    if (all.size() > 1) {
      BencodeValue::List tier;
      for (const auto& url : all) tier.emplace_back(url);
      metainfo.set("announce-list", BencodeValue::List{BencodeValue(std::move(tier))});
    } else {
      metainfo.set("announce", all.front());
    }
    try {
      download->set_def(std::make_shared<TorrentDef>(std::move(metainfo)));
    } catch (const TorrentDefError& error) {
      logger_->warn("Could not update the trackers of {}: {}", to_hex(infohash), error.what());
    }
  }
  // Run as one of the download's own tasks, so the change is checkpointed.
  download->tasks().register_task("", [download](common::CancelToken) -> common::awaitable<void> {
    co_await download->checkpoint();
  });
}

// Always registers the periodic states task at interval seconds; a null callback keeps the
// callback already set.
void DownloadManager::set_download_states_callback(StatesCallback callback, double interval) {
  if (callback) states_callback_ = std::move(callback);
  tasks_.register_periodic("download_states_lc",
                           std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(interval)),
                           [this]() -> common::awaitable<void> { co_await sesscb_states_callback(); });
}

// Runs once per states interval. It collects each download's state in order and moves safe-seeding
// downloads. Every fifth run it reports Corvane peers of plain downloads, and every fourth run it
// keeps the list. Last, it hands the states to the callback.
common::awaitable<void> DownloadManager::sesscb_states_callback() {
  ++state_cb_count_;
  std::vector<DownloadState> states;
  for (const auto& download : get_downloads()) states.push_back(download->get_state());

  const auto default_hops = static_cast<int>(config_->download_defaults.number_hops);
  for (const auto& state : states) {
    const auto& download = state.get_download();
    // A download moves only if it is plain, seeding and has safe seeding set, and only when the
    // default hops are above 0. update_hops clears safe seeding, so each download moves only once.
    if (state.get_status() != DownloadStatus::SEEDING || download->config().get_hops() != 0 ||
        !download->config().get_safe_seeding() || default_hops <= 0)
      continue;
    const auto infohash = download->infohash();
    // The set keeps a second move of the same download from starting while one is running; the
    // task removes the entry when it ends, whether it failed or not.
    if (!hops_updates_running_.insert(infohash).second) continue;
    tasks_.register_task("", [this, download, default_hops, infohash](common::CancelToken) -> common::awaitable<void> {
      try {
        co_await update_hops(download, default_hops);
      } catch (const std::exception& error) {
        logger_->error("Could not move {} to safe seeding: {}", to_hex(infohash), error.what());
      }
      hops_updates_running_.erase(infohash);
    });
  }

  if (state_cb_count_ % 5 == 0 && notifier_) {
    for (const auto& state : states) {
      const auto& download = state.get_download();
      if (download->config().get_hops() != 0) continue;
      for (const auto& peer : download->get_peerlist())
        if (peer.extended_version.starts_with("Corvane") && peer.id.size() == 20)
          notifier_->notify(topics::CorvaneTorrentPeerUpdate(peer.id, download->infohash(), peer.dtotal));
    }
  }
  // Example: runs 4, 8 and 12 store the list, while runs 5, 10 and 15 send peer updates.
  if (state_cb_count_ % 4 == 0) last_states_list_ = states;
  if (states_callback_) co_await states_callback_(states);
}

// ------------------------------------------------------------------------- resume files

common::awaitable<void> DownloadManager::load_checkpoints(common::CancelToken token) {
  // Lists the .conf files and resumes them one by one in name order, counting progress. A folder
  // that cannot be read lists nothing.
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(get_checkpoint_dir(), error), end; !error && it != end; it.increment(error))
    if (it->path().extension() == ".conf") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  checkpoints_count_ = static_cast<int>(files.size());
  checkpoints_loaded_ = 0;
  for (const auto& file : files) {
    load_checkpoint(file);
    ++checkpoints_loaded_;
    // The short pause yields to the event loop between files, and the token ends the pass when
    // shutdown cancels "start".
    co_await common::sleep_for(std::chrono::milliseconds(10), token);
  }
  all_checkpoints_are_loaded_ = true;
}

// Restores one download from a resume file. A file that cannot be read, lacks a metainfo
// dictionary or yields no definition is logged and skipped. A bootstrap file for another infohash
// is deleted, and a download already present is not added twice.
void DownloadManager::load_checkpoint(const fs::path& path) {
  std::optional<DownloadConfig> config;
  try {
    config = DownloadConfig::load(path, state_dir_);
  } catch (const std::exception& error) {
    logger_->error("Could not open checkpoint file {}: {}", path.string(), error.what());
    return;
  }
  const auto metainfo = config->get_metainfo();
  if (!metainfo) {
    logger_->error("Could not resume checkpoint {}; metainfo not found", path.string());
    return;
  }
  if (!metainfo->is_dict()) {
    logger_->error("Could not resume checkpoint {}; metainfo is not dict", path.string());
    return;
  }
  std::shared_ptr<TorrentDef> tdef;
  try {
    // A dictionary holding "infohash" stands for a download without metainfo, and its name and url
    // are decoded as UTF-8, ignoring errors. Any other dictionary is taken as full metainfo.
    if (const auto* infohash = metainfo->find_string("infohash")) {
      const auto* name = metainfo->find_string("name");
      const auto* url = metainfo->find_string("url");
      tdef = std::make_shared<TorrentDefNoMetainfo>(
          *infohash, name ? text::utf8_ignoring_errors(*name) : std::string(),
          url ? std::optional<std::string>(text::utf8_ignoring_errors(*url)) : std::nullopt);
    } else {
      tdef = std::make_shared<TorrentDef>(*metainfo);
    }
  } catch (const std::exception& error) {
    logger_->error("Could not restore tdef from metainfo dict: {} {} ", path.string(), error.what());
    return;
  }
  // A bootstrap resume file for an infohash other than bootstrap_infohash_ is deleted, not
  // resumed.
  if (config->get_bootstrap_download() && to_hex(tdef->get_infohash()) != bootstrap_infohash_) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return;
  }
  // The loaded config gets the manager's state directory, against which a relative destination
  // resolves.
  config->set_state_dir(state_dir_);
  if (download_exists(tdef->get_infohash())) {
    logger_->info("Not resuming checkpoint because download has already been added");
    return;
  }
  try {
    start_download({}, tdef, std::move(config));
  } catch (const std::exception& error) {
    logger_->error("Not resume checkpoint due to exception while adding download: {}", error.what());
  }
}

// ------------------------------------------------------------------------- torrent creation

common::awaitable<CreatedTorrent> DownloadManager::create_torrent_file(std::vector<fs::path> file_path_list,
                                                                       BencodeValue params) {
  // The task is built before the co_await: GCC 12 mishandles lambdas with captures built inside one.
  auto task = [files = std::move(file_path_list), params = std::move(params)]() {
    return corvane::create_torrent_file(files, params);
  };
  // Runs on the single worker thread, so hashing the files does not block the event loop; it
  // queues behind any session closing.
  auto created = co_await common::run_blocking(worker_pool_->pool.get_executor(), std::move(task));
  co_return created;
}

}  // namespace corvane
