// A network of in-process endpoints on virtual time, for simulations of many nodes: datagrams
// travel with a latency, a jitter and a loss rate, and endpoints may sit behind NAT-like
// address rules. Nodes use it through the ordinary Endpoint interface, so the communities run
// unchanged; only the endpoint (and, through common::VirtualTime, the clock) is swapped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/virtual_time.hpp"
#include "vorn/endpoint/endpoint.hpp"

namespace vorn {

// How datagrams travel. The delay of each datagram is latency plus a uniform share of jitter.
struct LinkConditions {
  common::LoopClock::duration latency = std::chrono::milliseconds(40);
  common::LoopClock::duration jitter = std::chrono::milliseconds(20);
  double loss = 0.0;  // share of datagrams dropped, 0..1
};

// What stands between an endpoint and the rest of the network.
enum class NatType {
  none,             // a public address
  full_cone,        // one public mapping; once the endpoint sent anything, anyone may reach it there
  port_restricted,  // one public mapping; only addresses it sent to recently may reach it
  symmetric,        // a public mapping per destination; only that destination may answer on it
};

class SimulatedEndpoint;

class SimulatedNetwork {
 public:
  // How long a NAT keeps a permission (or a symmetric mapping) without outgoing traffic.
  static constexpr auto NAT_TIMEOUT = std::chrono::seconds(60);

  // `seed` drives loss and jitter; `time` must outlive the network.
  SimulatedNetwork(common::VirtualTime& time, std::uint64_t seed, LinkConditions conditions = {});
  ~SimulatedNetwork();
  SimulatedNetwork(const SimulatedNetwork&) = delete;
  SimulatedNetwork& operator=(const SimulatedNetwork&) = delete;

  // A new endpoint at a fresh address, open at once (there is nothing to bind); behind a NAT
  // its own address is private and others see the NAT's mapping. It must not outlive the
  // network.
  std::unique_ptr<SimulatedEndpoint> create_endpoint(NatType nat = NatType::none);

  void set_conditions(const LinkConditions& conditions) { conditions_ = conditions; }
  const LinkConditions& conditions() const { return conditions_; }

  struct Counters {
    std::uint64_t sent = 0;         // datagrams handed to the network
    std::uint64_t delivered = 0;
    std::uint64_t lost = 0;         // dropped by the loss rate
    std::uint64_t unreachable = 0;  // nobody (open) at the destination
    std::uint64_t filtered = 0;     // refused by the destination's NAT
    std::uint64_t bytes_delivered = 0;
  };
  const Counters& counters() const { return counters_; }
  // A digest of every delivery in order (time, source, destination, contents): two runs
  // agree on it exactly when their traffic did.
  std::uint64_t trace_hash() const { return trace_hash_; }
  // Called before each delivery.
  std::function<void(const Address& source, const Address& destination, std::string_view data)> on_delivery;

  common::VirtualTime& time() const { return time_; }

 private:
  friend class SimulatedEndpoint;
  // An address at which an endpoint can be reached; for a symmetric mapping, only by `remote`.
  struct Route {
    SimulatedEndpoint* endpoint = nullptr;
    Address remote;
  };
  void send(SimulatedEndpoint& from, const Address& destination, std::string_view packet);
  void deliver(const Address& source, const Address& destination, const std::string& data);
  // The address `from` appears at towards `destination` (opening NAT state on the way).
  Address outgoing_address(SimulatedEndpoint& from, const Address& destination);
  void forget(SimulatedEndpoint& endpoint);
  std::uint64_t next_random();

  common::VirtualTime& time_;
  LinkConditions conditions_;
  std::uint64_t random_state_;
  std::uint32_t next_host_ = 1;
  std::unordered_map<Address, Route> routes_;
  Counters counters_;
  std::uint64_t trace_hash_ = 0xcbf29ce484222325ULL;
};

class SimulatedEndpoint : public Endpoint {
 public:
  ~SimulatedEndpoint() override;

  void send(const Address& destination, std::string_view packet) override;
  common::awaitable<bool> open() override;
  void close() override;
  bool is_open() const override { return open_; }
  // The endpoint's own address (a private one behind a NAT).
  Address get_address() const override { return local_; }
  // Where others see it: its own address, or its NAT's mapping (behind a symmetric NAT, the
  // router's address with a port of no mapping: each destination sees another port).
  Address public_address() const { return public_; }
  NatType nat() const { return nat_; }

  std::uint64_t datagrams_sent() const { return datagrams_sent_; }
  std::uint64_t datagrams_received() const { return datagrams_received_; }

 private:
  friend class SimulatedNetwork;
  SimulatedEndpoint(SimulatedNetwork& network, NatType nat, Address local, Address public_address);
  void receive(const Address& source, std::string_view data);

  SimulatedNetwork* network_;
  NatType nat_;
  Address local_;
  Address public_;
  bool open_ = false;
  std::uint64_t datagrams_sent_ = 0;
  std::uint64_t datagrams_received_ = 0;
  // NAT state: when this endpoint last sent to each destination, and (symmetric) the public
  // address it uses towards each.
  std::map<Address, common::LoopClock::time_point> permissions_;
  std::map<Address, Address> mappings_;
  std::uint16_t next_mapped_port_ = 40000;
  common::Logger logger_;
};

}  // namespace vorn
