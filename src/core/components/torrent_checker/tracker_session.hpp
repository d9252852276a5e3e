// Health sessions: one source asked once for the seeders and leechers of up to 60 torrents. A
// UDP tracker (connect, then scrape), an HTTP tracker (its scrape address), or the DHT through a
// metainfo lookup of the download engine. All UDP sessions share the checker's one socket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "core/components/libtorrent/bencode_value.hpp"
#include "core/components/metadata_store/db/health_info.hpp"
#include "core/components/socks_servers/socks5_codec.hpp"

namespace corvane {

class HttpClient;

inline constexpr std::size_t MAX_INFOHASHES_PER_SESSION = 60;

// What one session learned: the tracker URL (or "DHT") and one record per torrent.
struct TrackerResponse {
  std::string url;
  std::vector<HealthInfo> torrent_health_list;

  std::string to_string() const;
};

// A session that failed: "udp tracker failed for url udp://host:port (error: invalid response size)".
class TrackerSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a tracker's answer says: the health of each infohash asked for, or why it failed.
struct TrackerAnswer {
  std::vector<HealthInfo> health;
  std::optional<std::string> failure;  // set: the session fails with this text
  bool from_tracker = false;           // the failure is the tracker's own ("failure reason")
};
// A UDP tracker's answer to `action` sent under `transaction_id`: nothing when it is that
// answer (long enough, same action and id); otherwise the failure ("invalid response size",
// "invalid message size", or the tracker's own error text).
std::optional<std::string> udp_answer_failure(std::string_view answer, std::int32_t action, std::uint32_t transaction_id);
// A UDP scrape answer for `infohashes`, in order (already checked by udp_answer_failure).
TrackerAnswer read_udp_scrape(std::string_view answer, const std::vector<std::string>& infohashes, std::int64_t now);
// An HTTP scrape answer body: only the infohashes asked for count, those not listed read 0/0.
TrackerAnswer read_http_scrape(std::string_view body, const std::vector<std::string>& infohashes, std::int64_t now);

// Nothing when a tracker may be reached at this address; otherwise why not ("loopback",
// "private", ...). Tracker addresses come from other people's metadata, so without the test
// network a tracker never points the checker at this machine or its local network.
std::optional<std::string> refused_tracker_address(const boost::asio::ip::address& address, std::uint16_t port,
                                                   bool allow_private);

class UdpSocketManager;

class TrackerSession {
 public:
  TrackerSession(common::Executor executor, std::string kind, std::string tracker_url, std::string host,
                 std::uint16_t port, std::string announce_path, double timeout);
  virtual ~TrackerSession();
  TrackerSession(const TrackerSession&) = delete;
  TrackerSession& operator=(const TrackerSession&) = delete;

  // Adds an infohash (20 bytes); beyond 60 the rest are dropped. Adding after the start or
  // adding one twice is a programming error (std::logic_error).
  void add_infohash(const std::string& infohash);
  const std::vector<std::string>& infohash_list() const { return infohash_list_; }

  // Runs the session once within its time-out: the response, or TrackerSessionError (a time-out
  // fails with "request timed out"). common::Cancelled when cleanup() cancels it first.
  common::awaitable<TrackerResponse> connect_to_tracker();

  // Stops the session's work and forgets its infohashes.
  virtual void cleanup();

  const std::string& kind() const { return kind_; }
  const std::string& tracker_url() const { return tracker_url_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& announce_path() const { return announce_path_; }
  double timeout() const { return timeout_; }
  bool is_started() const { return started_; }
  bool is_finished() const { return finished_; }
  bool is_failed() const { return failed_; }
  std::int64_t last_contact() const { return last_contact_; }
  // "UdpTrackerSession[udp, udp://host:port]"
  std::string to_string() const;
  virtual std::string class_name() const = 0;

 protected:
  virtual common::awaitable<TrackerResponse> run_scrape() = 0;
  // Marks the session failed and raises its error; the first message is the one kept.
  [[noreturn]] void fail(const std::string& message = {});

  common::Executor executor_;
  common::CancelToken token_;
  std::string kind_;
  std::string tracker_url_;
  std::string host_;
  std::uint16_t port_;
  std::string announce_path_;
  double timeout_;
  std::vector<std::string> infohash_list_;
  std::int64_t last_contact_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::string failure_;
  common::Logger logger_;
};

// Where a UDP request goes: directly to `endpoint`, or to host:port through the SOCKS5 proxy.
struct UdpTarget {
  std::optional<boost::asio::ip::udp::endpoint> endpoint;
  socks5::SocksAddress address;
  std::optional<boost::asio::ip::tcp::endpoint> proxy;
};

// The checker's one UDP socket (0.0.0.0, a port the system picks) and one SOCKS5 UDP client per
// proxy. Answers are matched to waiting requests by their transaction id, and count only when
// they come from the address the request went to.
class UdpSocketManager {
 public:
  explicit UdpSocketManager(common::Executor executor);
  ~UdpSocketManager();
  UdpSocketManager(const UdpSocketManager&) = delete;
  UdpSocketManager& operator=(const UdpSocketManager&) = delete;

  // Binds the socket; the error text when that fails.
  std::optional<std::string> open();
  void close();
  bool is_open() const;
  // The bound port (0 when closed).
  std::uint16_t local_port() const;

  // A transaction id from a secure random source that no other active session holds.
  std::uint32_t new_transaction_id();
  void release_transaction_id(std::uint32_t id);

  // Sends `data` and waits for the answer carrying `transaction_id` (offset 4), sending it again
  // at the UDP tracker protocol's retry intervals (15 s, 30 s, ...). Throws std::runtime_error
  // when it cannot be sent, and common::Cancelled when `token` is cancelled first.
  common::awaitable<std::string> send_request(std::string data, UdpTarget target, std::uint32_t transaction_id,
                                              common::CancelToken token);

  // The retry interval; tests shorten it.
  void set_retry_interval(common::Clock::duration interval);
  std::size_t pending_requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the sessions need from their owner.
struct SessionContext {
  common::Executor executor;
  UdpSocketManager* socket_manager = nullptr;
  // Trackers on loopback, private, link-local or multicast addresses are allowed (test network).
  bool allow_private_targets = false;
};

class UdpTrackerSession : public TrackerSession {
 public:
  static constexpr std::int64_t INITIAL_CONNECTION_ID = 4497486125440;
  static constexpr std::int32_t ACTION_CONNECT = 0;
  static constexpr std::int32_t ACTION_ANNOUNCE = 1;
  static constexpr std::int32_t ACTION_SCRAPE = 2;

  std::string class_name() const override { return "UdpTrackerSession"; }
  UdpTrackerSession(const SessionContext& context, std::string tracker_url, std::string host, std::uint16_t port,
                    double timeout, std::optional<boost::asio::ip::tcp::endpoint> proxy);
  ~UdpTrackerSession() override;
  void cleanup() override;
  std::optional<std::uint32_t> transaction_id() const { return transaction_id_; }

 protected:
  common::awaitable<TrackerResponse> run_scrape() override;

 private:
  void draw_transaction_id();
  void release_transaction_id();
  // Sends one request under the current transaction id; the answer carries that id and `action`.
  common::awaitable<std::string> exchange(std::string request, UdpTarget target, std::int32_t action);

  UdpSocketManager& socket_manager_;
  bool allow_private_;
  std::optional<boost::asio::ip::tcp::endpoint> proxy_;
  std::optional<std::uint32_t> transaction_id_;
};

class HttpTrackerSession : public TrackerSession {
 public:
  // Scrape answers are read only up to this size.
  static constexpr std::size_t MAX_SCRAPE_BODY_SIZE = 1024 * 1024;

  std::string class_name() const override { return "HttpTrackerSession"; }
  HttpTrackerSession(const SessionContext& context, std::string tracker_url, std::string host, std::uint16_t port,
                     std::string announce_path, double timeout, std::optional<boost::asio::ip::tcp::endpoint> proxy);
  ~HttpTrackerSession() override;
  void cleanup() override;
  // "http://host:port/scrape?info_hash=...&info_hash=..."
  std::string scrape_url() const;

 protected:
  common::awaitable<TrackerResponse> run_scrape() override;

 private:
  TrackerResponse process_scrape_response(const std::string& body);

  bool allow_private_;
  std::optional<boost::asio::ip::tcp::endpoint> proxy_;
  std::unique_ptr<HttpClient> client_;
};

// The metainfo of a torrent (20-byte infohash) with the "seeders" and "leechers" counts the
// engine saw while fetching it; throws when it does not arrive within the time-out (seconds).
using MetainfoLookup = std::function<common::awaitable<std::optional<BencodeValue>>(std::string infohash, double timeout)>;

// Health from the DHT: for each infohash in turn, a metainfo lookup of the download engine.
class FakeDHTSession : public TrackerSession {
 public:
  std::string class_name() const override { return "FakeDHTSession"; }
  FakeDHTSession(common::Executor executor, MetainfoLookup lookup, double timeout);

 protected:
  common::awaitable<TrackerResponse> run_scrape() override;

 private:
  MetainfoLookup lookup_;
};

// A UDP session for "udp" URLs, an HTTP session for the rest. Throws
// MalformedTrackerURLException for a URL that is not canonical.
std::shared_ptr<TrackerSession> create_tracker_session(const std::string& tracker_url, double timeout,
                                                       std::optional<boost::asio::ip::tcp::endpoint> proxy,
                                                       const SessionContext& context);

}  // namespace corvane
