// Hidden services on top of the tunnel base: a seeder keeps introduction points (the last hops
// of its own circuits) announced in the DHT under a lookup info hash; a downloader finds them,
// builds a circuit to a rendezvous point of its choice and asks the seeder, through an
// introduction point, to meet it there. The two circuits are joined at the rendezvous point
// and carry one more layer end to end, so neither side learns the other's address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "vorn/discovery/dht_provider.hpp"
#include "vorn/tunnel/tunnel_community.hpp"

namespace vorn {

class CellAnswerCache;

// A hidden-service swarm this node joined, under its lookup info hash.
class Swarm {
 public:
  // Gets the pseudo-address of every seeder reached end to end.
  using PeerCallback = std::function<void(const Address& peer)>;

  std::string info_hash;  // 20 bytes
  std::size_t hops = 1;
  bool seeding = false;
  PeerCallback callback;
  double last_lookup = 0;  // Unix time; 0 before the first lookup
  // The newest introduction point of every seeder the last lookup found, by seeder key.
  std::map<std::string, IntroductionPoint> seeders;
  // Rendezvous circuits of this swarm (ready or not).
  std::set<std::uint32_t> connections;
  // Seeders a rendezvous is being arranged with.
  std::set<std::string> connecting;
  bool lookup_running = false;
  // Bytes of rendezvous circuits of this swarm that are gone.
  std::uint64_t removed_bytes_up = 0;
  std::uint64_t removed_bytes_down = 0;
};

class HiddenTunnelCommunity : public TunnelCommunity {
 public:
  // `dht_provider` (may be null: no lookups, and this node is no introduction point) finds and
  // announces introduction points.
  HiddenTunnelCommunity(std::string community_id, std::string name, CommunitySettings settings,
                        TunnelSettings tunnel_settings, DHTCommunityProvider* dht_provider = nullptr);
  ~HiddenTunnelCommunity() override;

  DHTCommunityProvider* dht_provider() const { return dht_provider_; }
  void set_dht_provider(DHTCommunityProvider* provider) { dht_provider_ = provider; }

  // Joins (or updates) the swarm of `info_hash` with circuits of `hops` hops (1 to 3). A
  // swarm that does not seed looks for seeders at once and then every swarm_lookup_interval;
  // `callback` gets the pseudo-address of each seeder reached.
  void join_swarm(const std::string& info_hash, std::size_t hops, Swarm::PeerCallback callback, bool seeding);
  // Leaves the swarm and takes down its circuits.
  void leave_swarm(const std::string& info_hash);
  std::shared_ptr<Swarm> get_swarm(const std::string& info_hash) const;
  const std::map<std::string, std::shared_ptr<Swarm>>& swarms() const { return swarms_; }
  // Ready and still-building rendezvous circuits of a swarm.
  std::size_t swarm_connections(const Swarm& swarm, bool ready) const;
  std::uint64_t swarm_bytes_up(const Swarm& swarm) const;
  std::uint64_t swarm_bytes_down(const Swarm& swarm) const;

  // Builds a circuit of `hops` + 1 hops whose last hop becomes an introduction point of this
  // node's seeding of `info_hash`.
  virtual void create_introduction_point(const std::string& info_hash, std::size_t hops);
  // The key this node seeds `info_hash` under (made on first use, kept until it leaves).
  const PrivateKey& swarm_key(const std::string& info_hash);
  // Looks up seeders for every swarm that has room for more connections now.
  void do_peer_discovery();

  // Introduction points this node serves for others: (info hash, seeder key) -> circuit id.
  const std::map<std::pair<std::string, std::string>, std::uint32_t>& served_introduction_points() const {
    return served_introduction_points_;
  }
  // Whether this node is an introduction point for the seeder key `seeder_key`.
  bool serves_introduction_point(const std::string& seeder_key) const;

  void remove_circuit(std::uint32_t circuit_id, const std::string& additional_info = "",
                      std::uint16_t reason = DESTROY_REASON_UNKNOWN, bool destroyed_by_neighbour = false) override;
  std::shared_ptr<ExitSocket> remove_exit_socket(std::uint32_t circuit_id, const std::string& additional_info = "",
                                                 std::uint16_t reason = DESTROY_REASON_UNKNOWN,
                                                 bool destroyed_by_neighbour = false) override;
  common::awaitable<void> unload() override;

 protected:
  // A seeder asks this node (the end of its circuit) to be its introduction point. Base:
  // checks the seeder's signature, records the introduction point, answers and announces it.
  virtual void on_establish_intro(const CellContext& context, const EstablishIntroPayload& payload);
  // At the seeder: one of its rendezvous circuits is joined with a downloader end to end.
  // Base: nothing.
  virtual void on_rendezvous_established(const std::shared_ptr<Circuit>& circuit);

 private:
  // Sends a cell with a fresh identifier (under `prefix`) to the last hop of `circuit` and
  // waits for the answer cell; nothing on time-out or when the circuit goes.
  common::awaitable<std::optional<std::string>> request(std::shared_ptr<Circuit> circuit, std::string prefix,
                                                        std::uint8_t id,
                                                        std::function<std::string(std::uint16_t)> payload_for);
  common::awaitable<std::optional<std::string>> wait_answer(std::shared_ptr<CellAnswerCache> cache);
  // Completes the wait of an answer cell that came from the last hop of its circuit.
  void answer(const CellContext& context, const std::string& prefix, std::uint16_t identifier, std::string_view payload);

  common::awaitable<void> establish_intro(std::shared_ptr<Circuit> circuit);
  common::awaitable<void> lookup_swarm(std::string info_hash);
  common::awaitable<void> connect_to_seeder(std::string info_hash, IntroductionPoint point);
  // Sends the introduction for rendezvous circuit `rp`; the seeder's end-to-end answer, or
  // nothing.
  common::awaitable<std::optional<std::string>> introduce(std::shared_ptr<Circuit> rp, PeerPtr rendezvous,
                                                          IntroductionPoint point, std::string cookie);
  common::awaitable<void> meet_downloader(std::shared_ptr<Circuit> intro_circuit, IntroductionSecret secret);
  common::awaitable<void> announce(std::string info_hash, std::string seeder_key);
  void announce_introduction_points();

  void on_intro_established(const CellContext& context, std::string_view payload);
  void on_establish_rendezvous(const CellContext& context, std::string_view payload);
  void on_rendezvous_established_cell(const CellContext& context, std::string_view payload);
  void on_introduce_request(const CellContext& context, std::string_view payload);
  void on_introduction(const CellContext& context, std::string_view payload);
  void on_introduce_ack(const CellContext& context, std::string_view payload);
  void on_link_rendezvous(const CellContext& context, std::string_view payload);
  void on_rendezvous_linked(const CellContext& context, std::string_view payload);
  void on_e2e_created(const CellContext& context, std::string_view payload);

  DHTCommunityProvider* dht_provider_;
  std::map<std::string, std::shared_ptr<Swarm>> swarms_;
  std::map<std::string, PrivateKey> swarm_keys_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> served_introduction_points_;
  std::map<std::string, std::uint32_t> rendezvous_cookies_;  // cookie -> downloader's circuit end
  std::map<std::string, double> used_cookies_;               // at a seeder: cookie -> Unix time
};

}  // namespace vorn
