// The DHT over the overlay: node ids are member IDs, nodes are found by iterative lookups,
// small signed-by-transport values are stored at the nodes closest to a 20-byte key. The DHT
// discovery community uses it to find a peer's address from its member ID.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/community/community.hpp"
#include "vorn/discovery/routing_table.hpp"
#include "vorn/tasks/future.hpp"
#include "vorn/tasks/request_cache.hpp"

namespace vorn {

// A node as DHT messages carry it: public key and address.
struct NodeRecord {
  std::string public_key;  // 74 bytes
  Address address;
};

// A 2-byte count, then per node its 74-byte key and address.
struct NodeListFormat {
  static void pack(Writer& writer, const std::vector<NodeRecord>& nodes);
  static std::vector<NodeRecord> unpack(Reader& reader);
};

struct DHTPingRequestPayload {
  static constexpr std::uint8_t msg_id = 1;
  std::uint32_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::I, identifier);
  }
};

struct DHTPingResponsePayload {
  static constexpr std::uint8_t msg_id = 2;
  std::uint32_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::I, identifier);
  }
};

struct StoreRequestPayload {
  static constexpr std::uint8_t msg_id = 3;
  std::uint32_t identifier = 0;
  std::string token;   // 20 bytes, from an earlier find response of the receiver
  std::string target;  // 20 bytes
  std::vector<std::string> values;
  template <typename F>
  void fields(F& f) {
    f(Format::I, identifier);
    f(Format::S20, token);
    f(Format::S20, target);
    f(VarlenHList{}, values);
  }
};

struct StoreResponsePayload {
  static constexpr std::uint8_t msg_id = 4;
  std::uint32_t identifier = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::I, identifier);
  }
};

struct FindRequestPayload {
  static constexpr std::uint8_t msg_id = 5;
  std::uint32_t identifier = 0;
  Address lan_address;
  std::string target;  // 20 bytes
  bool force_nodes = false;  // answer with nodes even when values are stored
  template <typename F>
  void fields(F& f) {
    f(Format::I, identifier);
    f(Format::Address, lan_address);
    f(Format::S20, target);
    f(Format::Bool, force_nodes);
  }
};

struct FindResponsePayload {
  static constexpr std::uint8_t msg_id = 6;
  std::uint32_t identifier = 0;
  std::string token;  // 20 bytes: lets the asker store here
  std::vector<std::string> values;
  std::vector<NodeRecord> nodes;
  template <typename F>
  void fields(F& f) {
    f(Format::I, identifier);
    f(Format::S20, token);
    f(VarlenHList{}, values);
    f(NodeListFormat{}, nodes);
  }
};

// What one find request returned.
struct FindResult {
  std::string token;
  std::vector<std::string> values;
  std::vector<NodeRecord> nodes;
};

class DHTCommunity : public Community {
 public:
  static constexpr std::size_t ALPHA = 3;           // requests in flight per lookup round
  static constexpr std::size_t MAX_ROUNDS = 10;
  static constexpr double REQUEST_TIMEOUT = 5.0;
  static constexpr std::size_t MAX_VALUE_SIZE = 1024;
  static constexpr std::size_t MAX_VALUES_PER_KEY = 20;
  static constexpr std::size_t MAX_KEYS = 10000;
  static constexpr double VALUE_LIFETIME = 24 * 3600.0;
  // What the store holds at most: value bytes in all, value bytes from one source IP address,
  // and values of one source IP address under one key. Values beyond these are refused, never
  // evicting what others stored.
  static constexpr std::size_t MAX_STORE_BYTES = 4 * 1024 * 1024;
  static constexpr std::size_t MAX_BYTES_PER_SOURCE = 128 * 1024;
  static constexpr std::size_t MAX_VALUES_PER_SOURCE_AND_KEY = 4;
  // Nodes remembered as having proven their address (beyond the routing table).
  static constexpr std::size_t MAX_PROVEN_NODES = 1024;
  // Values one lookup collects at most.
  static constexpr std::size_t MAX_LOOKUP_VALUES = 256;
  // Routing-table upkeep: a lookup of our own id this often (and as soon as the table has a
  // node), and a lookup into a bucket unchanged this long (a bucket with room sooner).
  static constexpr double SELF_LOOKUP_INTERVAL = 15 * 60.0;
  static constexpr double BUCKET_REFRESH_INTERVAL = 15 * 60.0;
  static constexpr double SPARSE_BUCKET_REFRESH_INTERVAL = 5 * 60.0;

  // Whether a stored value is well-formed for the lookup that asks (values that fail it are
  // neither counted nor returned).
  using ValueFilter = std::function<bool(std::string_view)>;

  DHTCommunity(std::string community_id, std::string name, CommunitySettings settings);

  RoutingTable& routing_table() { return routing_table_; }
  const RoutingTable& routing_table() const { return routing_table_; }
  RequestCache& request_cache() { return request_cache_; }

  // Pings a peer; true when it answered in time.
  common::awaitable<bool> ping(PeerPtr peer);
  // Iterative lookup of the K nodes closest to `target` that answered.
  common::awaitable<std::vector<PeerPtr>> find_nodes(std::string target);
  // Values stored under `target` at the closest nodes (duplicates removed): the lookup goes on
  // until the closest nodes answered, and keeps only values `filter` accepts (all without one).
  common::awaitable<std::vector<std::string>> find_values(std::string target, ValueFilter filter = {});
  // Stores `value` under `target` at the closest nodes; returns the nodes that accepted it.
  common::awaitable<std::vector<PeerPtr>> store_value(std::string target, std::string value);

  // Values stored here under `target`.
  std::vector<std::string> stored_values(const std::string& target) const;
  // Pings quiet nodes and drops those quiet too long (the PingChurn strategy); also keeps the
  // routing table filled (refresh_routing_table).
  void ping_churn(double ping_interval, double drop_time);
  // Starts one upkeep lookup when one is due and none is running: our own id (our neighbours
  // are the nodes lookups for ids near ours end at, and only they can tell us about each
  // other), else a random id in the stalest bucket. Nodes that answer enter the table.
  void refresh_routing_table();
  // Figures for the statistics view.
  std::map<std::string, std::string> statistics() const;
  // Rounds of requests the last lookup that ended took (how far the network made it go).
  std::size_t last_lookup_rounds() const { return last_lookup_rounds_; }
  // Bytes of the values stored here, in all and from one source IP address.
  std::size_t stored_bytes() const { return stored_bytes_; }
  std::size_t stored_bytes_from(std::uint32_t source_ip) const;
  // Whether `peer` proved a round trip to its address: it answered a request of ours sent
  // there, or came back with a token we gave to that address.
  bool is_proven(const PeerPtr& peer) const;

  common::awaitable<void> unload() override;

 protected:
  void introduction_request_callback(const PeerPtr& peer, const IntroductionRequestPayload&) override;
  void introduction_response_callback(const PeerPtr& peer, const IntroductionResponsePayload&) override;
  // Sends one find request and waits for its answer (nothing on time-out).
  common::awaitable<std::optional<FindResult>> send_find_request(PeerPtr peer, std::string target, bool force_nodes);
  // The lookup shared by find_nodes, find_values and store_value. It ends once the K closest
  // nodes that answer have all been asked; it stops early when a node with id `stop_at_id`
  // appears. A node that answers with a token only (it has not seen us prove
  // our address yet) is sent that token back in an empty store request and asked again.
  struct LookupResult {
    std::vector<std::pair<PeerPtr, std::string>> closest;  // responding peers with their tokens
    std::vector<std::string> values;
    std::size_t rounds = 0;  // rounds of requests sent
  };
  common::awaitable<LookupResult> lookup(std::string target, bool want_values, std::string stop_at_id = {},
                                         ValueFilter filter = {});

 private:
  void on_ping_request(const PeerPtr& peer, const DHTPingRequestPayload& payload);
  void on_ping_response(const PeerPtr& peer, const DHTPingResponsePayload& payload);
  void on_store_request(const PeerPtr& peer, const StoreRequestPayload& payload);
  void on_store_response(const PeerPtr& peer, const StoreResponsePayload& payload);
  void on_find_request(const PeerPtr& peer, const FindRequestPayload& payload);
  void on_find_response(const PeerPtr& peer, const FindResponsePayload& payload);
  std::string token_for(const Address& address) const;
  void add_node(const PeerPtr& peer);
  // `peer` answered at its address: it may enter the routing table (or move there).
  void mark_proven(const PeerPtr& peer);
  // Stores one value under `target` within the budgets; true when stored or refreshed.
  bool store_one(const std::string& target, const std::string& value, std::uint32_t source_ip, double now);

  struct StoredValue {
    std::string value;
    double stored_at = 0;
    std::uint32_t source_ip = 0;
  };
  void forget_value(const StoredValue& value);
  RoutingTable routing_table_;
  RequestCache request_cache_;
  std::string token_secret_;
  std::map<std::string, std::vector<StoredValue>> storage_;
  std::size_t stored_bytes_ = 0;
  std::map<std::uint32_t, std::size_t> bytes_by_source_;
  std::map<std::string, Address> proven_;  // member ID -> proven address
  std::deque<std::string> proven_order_;
  std::uint64_t num_find_requests_ = 0;
  std::uint64_t num_store_requests_ = 0;
  std::size_t last_lookup_rounds_ = 0;
  bool refreshing_ = false;
  std::optional<common::LoopClock::time_point> last_self_lookup_;
};

// The DHT discovery community: the kit's DHT, which also finds peers by member ID.
class DHTDiscoveryCommunity : public DHTCommunity {
 public:
  // hex 9b0f3c5e7a1d2f4b6c8e0a3d5f7b9c1e2a4d6f80
  static const std::string COMMUNITY_ID;
  explicit DHTDiscoveryCommunity(CommunitySettings settings);

  // Finds the peers with member ID `mid` (verified by a ping), or an empty list.
  common::awaitable<std::vector<PeerPtr>> connect_peer(std::string mid);
};

}  // namespace vorn
