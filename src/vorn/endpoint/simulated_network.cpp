/*
 * Simulates a datagram network on virtual time. An endpoint's send goes through
 * SimulatedNetwork::send, which first opens or refreshes the sender's NAT state to get the source
 * address others see, then applies the loss rate and posts delivery after latency plus jitter. At
 * delivery the destination is looked up in routes_ and checked against the target's NAT rules
 * before its listeners get the datagram. routes_ maps public addresses to endpoints and is filled
 * at creation or, behind a symmetric NAT, on the first send to each destination; an endpoint's
 * destructor removes its routes, so the network must outlive its endpoints.
 */
#include "vorn/endpoint/simulated_network.hpp"

#include "common/errors.hpp"

namespace vorn {

namespace {

// Public hosts, NAT boxes and private hosts live in separate ranges.
constexpr std::uint32_t PUBLIC_BASE = 0x14000000;  // 20.0.0.0
constexpr std::uint32_t NAT_BASE = 0x1e000000;     // 30.0.0.0
constexpr std::uint32_t PRIVATE_BASE = 0x0a000000;  // 10.0.0.0
constexpr std::uint16_t NODE_PORT = 7759;
// Expired NAT permissions are swept once an endpoint holds this many.
constexpr std::size_t PERMISSION_SWEEP = 4096;

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return hash * 0x100000001b3ULL;
}

std::uint64_t address_word(const Address& address) { return (static_cast<std::uint64_t>(address.ip) << 16) | address.port; }

}  // namespace

SimulatedNetwork::SimulatedNetwork(common::VirtualTime& time, std::uint64_t seed, LinkConditions conditions)
    : time_(time), conditions_(conditions), random_state_(seed ^ 0x5851f42d4c957f2dULL) {}

SimulatedNetwork::~SimulatedNetwork() = default;

std::uint64_t SimulatedNetwork::next_random() {
  // splitmix64: small and plenty for loss and jitter.
  std::uint64_t z = (random_state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::unique_ptr<SimulatedEndpoint> SimulatedNetwork::create_endpoint(NatType nat) {
  const std::uint32_t host = next_host_++;
  Address local;
  Address mapped;
  if (nat == NatType::none) {
    local = mapped = Address{PUBLIC_BASE + host, NODE_PORT};
  } else {
    // Every NATed node has a home router of its own.
    local = Address{PRIVATE_BASE + host, NODE_PORT};
    mapped = Address{NAT_BASE + host, static_cast<std::uint16_t>(30000 + host % 20000)};
  }
  std::unique_ptr<SimulatedEndpoint> endpoint(new SimulatedEndpoint(*this, nat, local, mapped));
  endpoint->open_ = true;
  // A symmetric NAT maps per destination, when the endpoint first sends there.
  if (nat != NatType::symmetric) routes_[mapped] = Route{endpoint.get(), {}};
  return endpoint;
}

Address SimulatedNetwork::outgoing_address(SimulatedEndpoint& from, const Address& destination) {
  if (from.nat_ == NatType::none) return from.local_;
  const auto now = time_.now();
  if (from.permissions_.size() >= PERMISSION_SWEEP) {
    std::erase_if(from.permissions_, [&](const auto& entry) { return now - entry.second > NAT_TIMEOUT; });
  }
  // Every send refreshes the permission, which is what lets replies from this destination pass the
  // NAT check in deliver.
  from.permissions_[destination] = now;
  if (from.nat_ != NatType::symmetric) return from.public_;
  auto found = from.mappings_.find(destination);
  if (found != from.mappings_.end()) return found->second;
  // Each new destination gets the next port; after 65535 the counter wraps to 0 and restarts at
  // 40000.
  const Address mapped{from.public_.ip, from.next_mapped_port_++};
  if (from.next_mapped_port_ == 0) from.next_mapped_port_ = 40000;
  from.mappings_.emplace(destination, mapped);
  // The route records the destination, so deliver lets only that address use this port.
  routes_[mapped] = Route{&from, destination};
  return mapped;
}

void SimulatedNetwork::send(SimulatedEndpoint& from, const Address& destination, std::string_view packet) {
  ++counters_.sent;
  const Address source = outgoing_address(from, destination);
  // The top 53 bits scaled to [0,1) are compared with the loss share; a lost datagram was still
  // counted as sent and already opened NAT state.
  if (conditions_.loss > 0 && static_cast<double>(next_random() >> 11) * 0x1.0p-53 < conditions_.loss) {
    ++counters_.lost;
    return;
  }
  auto delay = conditions_.latency;
  if (conditions_.jitter.count() > 0) {
    // Extra delay is 0 to jitter ticks inclusive; with 40 ms latency and 20 ms jitter a datagram
    // arrives 40 to 60 ms later.
    delay += common::LoopClock::duration(static_cast<common::LoopClock::rep>(next_random() % static_cast<std::uint64_t>(conditions_.jitter.count() + 1)));
  }
  // The payload is copied because the caller's view need not live until delivery.
  time_.post_at(time_.now() + delay, [this, source, destination, data = std::string(packet)] {
    deliver(source, destination, data);
  });
}

void SimulatedNetwork::deliver(const Address& source, const Address& destination, const std::string& data) {
  auto found = routes_.find(destination);
  // A destroyed endpoint has no routes left and a closed one stays routed but refuses; both count
  // as unreachable.
  if (found == routes_.end() || !found->second.endpoint->open_) {
    ++counters_.unreachable;
    return;
  }
  auto& target = *found->second.endpoint;
  const auto now = time_.now();
  bool allowed = true;
  switch (target.nat_) {
    case NatType::none:
      break;
    case NatType::full_cone:
      // Full cone admits any source once the endpoint has sent anything, with no timeout check.
      allowed = !target.permissions_.empty();
      break;
    case NatType::port_restricted: {
      auto permission = target.permissions_.find(source);
      allowed = permission != target.permissions_.end() && now - permission->second <= NAT_TIMEOUT;
      break;
    }
    case NatType::symmetric: {
      auto permission = target.permissions_.find(source);
      // Symmetric also requires the route's remote to be the sender, so a port opened towards one
      // address rejects every other.
      allowed = found->second.remote == source && permission != target.permissions_.end() &&
                now - permission->second <= NAT_TIMEOUT;
      break;
    }
  }
  if (!allowed) {
    ++counters_.filtered;
    return;
  }
  ++counters_.delivered;
  counters_.bytes_delivered += data.size();
  // Time, both addresses and a content hash are folded in delivery order, so any change in timing,
  // routing or payload changes the digest.
  trace_hash_ = mix(trace_hash_, static_cast<std::uint64_t>(now.time_since_epoch().count()));
  trace_hash_ = mix(trace_hash_, address_word(source));
  trace_hash_ = mix(trace_hash_, address_word(destination));
  trace_hash_ = mix(trace_hash_, std::hash<std::string_view>()(data));
  if (on_delivery) on_delivery(source, destination, data);
  target.receive(source, data);
}

void SimulatedNetwork::forget(SimulatedEndpoint& endpoint) {
  std::erase_if(routes_, [&](const auto& entry) { return entry.second.endpoint == &endpoint; });
}

SimulatedEndpoint::SimulatedEndpoint(SimulatedNetwork& network, NatType nat, Address local, Address public_address)
    : network_(&network),
      nat_(nat),
      local_(local),
      public_(public_address),
      logger_(common::get_logger("SimulatedEndpoint")) {}

SimulatedEndpoint::~SimulatedEndpoint() { network_->forget(*this); }

common::awaitable<bool> SimulatedEndpoint::open() {
  open_ = true;
  co_return true;
}

void SimulatedEndpoint::close() { open_ = false; }

void SimulatedEndpoint::send(const Address& destination, std::string_view packet) {
  if (!open_) return;
  ++datagrams_sent_;
  count_sent(packet.size());
  network_->send(*this, destination, packet);
}

// Exceptions from listeners are logged here so one faulty handler does not escape into the posted
// delivery callback.
void SimulatedEndpoint::receive(const Address& source, std::string_view data) {
  ++datagrams_received_;
  try {
    notify_listeners(source, data);
  } catch (...) {
    logger_->error("Error while handling a datagram from {}: {}", source.to_string(),
                   common::describe_exception(std::current_exception()));
  }
}

}  // namespace vorn
