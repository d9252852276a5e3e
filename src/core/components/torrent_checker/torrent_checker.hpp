// Keeps the swarm health of the torrents in the metadata store fresh: every second a tracker's
// torrents are scraped, every two minutes a few popular and long-unchecked torrents are checked
// on all their trackers and the DHT, every ten minutes the user's own channel torrents; and one
// torrent at once on request. Results go into the "TorrentState" rows and out as
// "channel_entity_updated"; the freshest alive self-checked results stay in memory for gossip.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "core/components/libtorrent/task_manager.hpp"
#include "core/components/metadata_store/db/health_info.hpp"
#include "core/components/torrent_checker/tracker_manager.hpp"
#include "core/components/torrent_checker/tracker_session.hpp"

namespace corvane {

class CorvaneConfig;
class Notifier;

namespace metadata {
class MetadataStore;
}
namespace db {
class Connection;
}

inline constexpr auto TRACKER_SELECTION_INTERVAL = std::chrono::seconds(1);
inline constexpr auto TORRENT_SELECTION_INTERVAL = std::chrono::seconds(120);
inline constexpr auto USER_CHANNEL_TORRENT_SELECTION_INTERVAL = std::chrono::seconds(600);
inline constexpr std::int64_t MIN_TORRENT_CHECK_INTERVAL = 900;  // seconds
inline constexpr std::int64_t TORRENT_CHECK_RETRY_INTERVAL = 30;  // seconds, times 2^failures
inline constexpr std::size_t MAX_TORRENTS_CHECKED_PER_SESSION = 50;
// A tracker named by at least this many torrents has its due torrents found by walking the
// health rows oldest first (at most LARGE_TRACKER_SCAN of them) instead of by a join and sort.
inline constexpr std::int64_t LARGE_TRACKER_TORRENTS = 5000;
inline constexpr std::int64_t LARGE_TRACKER_SCAN = 20000;
inline constexpr std::size_t TORRENT_SELECTION_POOL_SIZE = 2;

// The torrents naming the tracker that were last checked before `checked_before` (unix time),
// those checked longest ago first, at most MAX_TORRENTS_CHECKED_PER_SESSION of them.
std::vector<std::string> torrents_due_for_check(db::Connection& connection, std::int64_t tracker_rowid,
                                                std::int64_t checked_before);
inline constexpr std::size_t USER_CHANNEL_TORRENT_SELECTION_POOL_SIZE = 5;
inline constexpr std::size_t TORRENTS_CHECKED_RETURN_SIZE = 240;
inline constexpr double RANDOM_TRACKER_TIMEOUT = 30;  // seconds
inline constexpr auto UDP_SOCKET_RETRY_INTERVAL = std::chrono::seconds(10);

class TorrentChecker {
 public:
  struct Options {
    std::shared_ptr<CorvaneConfig> config;  // download_defaults.number_hops is read at every check
    Notifier* notifier = nullptr;
    std::vector<int> socks_listen_ports;  // index 0 serves one hop
    // DHT health; without it no DHT session is made.
    MetainfoLookup metainfo_lookup;
    // Trackers on loopback and private addresses may be asked (the test network).
    bool allow_private_targets = false;
  };

  TorrentChecker(common::Executor executor, TrackerManager& tracker_manager, metadata::MetadataStore& mds,
                 Options options);
  ~TorrentChecker();
  TorrentChecker(const TorrentChecker&) = delete;
  TorrentChecker& operator=(const TorrentChecker&) = delete;

  // Starts the three schedules and opens the UDP socket (retried every 10 s until it binds).
  void initialize();
  // Stops every session and task; the checker cannot be started again.
  common::awaitable<void> shutdown();

  // Checks one torrent on its trackers and the DHT and returns the best health found (a torrent
  // checked within MIN_TORRENT_CHECK_INTERVAL is not checked again unless `scrape_now`).
  common::awaitable<HealthInfo> check_torrent_health(std::string infohash, double timeout = 20, bool scrape_now = false);
  // The same in the background, for the health route; the result is announced.
  void start_check(const std::string& infohash, double timeout);

  // The schedules' bodies.
  common::awaitable<void> check_random_tracker();
  common::awaitable<std::vector<HealthInfo>> check_local_torrents();
  common::awaitable<std::vector<HealthInfo>> check_torrents_in_user_channel();

  // A session for the tracker, through the SOCKS5 server of the download hop count; null when
  // that server does not exist. Throws MalformedTrackerURLException.
  std::shared_ptr<TrackerSession> create_session_for_request(const std::string& tracker_url, double timeout);
  // Runs a session, records the tracker's outcome, stores the health it found.
  common::awaitable<TrackerResponse> get_tracker_response(std::shared_ptr<TrackerSession> session);
  // Stores self-checked results in one transaction and announces them.
  common::awaitable<void> update_torrent_health(std::vector<HealthInfo> records);

  // Self-checked alive healths by infohash, loaded from the store on first use.
  const std::map<std::string, HealthInfo>& torrents_checked();

  const std::map<std::string, std::vector<std::shared_ptr<TrackerSession>>>& sessions() const { return sessions_; }
  UdpSocketManager& socket_manager() { return *socket_manager_; }
  TrackerManager& tracker_manager() { return tracker_manager_; }
  bool is_stopping() const { return stopping_; }

 private:
  common::awaitable<void> open_udp_socket();
  void forget_session(const std::shared_ptr<TrackerSession>& session);
  void announce(const HealthInfo& health);
  common::awaitable<std::vector<HealthInfo>> check_all(std::vector<std::string> infohashes);

  common::Executor executor_;
  TrackerManager& tracker_manager_;
  metadata::MetadataStore& mds_;
  Options options_;
  // Declared before the sessions, which release their transaction ids into it.
  std::unique_ptr<UdpSocketManager> socket_manager_;
  std::map<std::string, std::vector<std::shared_ptr<TrackerSession>>> sessions_;
  std::optional<std::map<std::string, HealthInfo>> torrents_checked_;
  bool stopping_ = false;
  TaskManager tasks_;
  common::Logger logger_;
};

// Runs every task at once and waits until all have ended; each slot holds the value or, when the
// task failed, nothing and its error.
template <typename T>
struct Gathered {
  std::optional<T> value;
  std::exception_ptr error;
};

}  // namespace corvane
