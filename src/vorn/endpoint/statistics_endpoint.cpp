// Per-community traffic counters.
#include "vorn/endpoint/statistics_endpoint.hpp"

#include <chrono>

#include "common/virtual_time.hpp"

namespace vorn {

namespace {
// Length of the community prefix; the byte right after it is the message id the counters are keyed
// by.
constexpr std::size_t PREFIX_SIZE = 22;
}

// Uses the active virtual clock when there is one, so simulations record simulated timestamps.
double unix_time() {
  if (const auto* virtual_time = common::VirtualTime::active()) return virtual_time->unix_now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void MessageStatistics::add_up(std::size_t bytes, double now) {
  ++num_up;
  bytes_up += bytes;
  // Zero marks never measured, so the first call sets the start and later calls only move the end.
  if (first_measured_up == 0) first_measured_up = now;
  last_measured_up = now;
}

void MessageStatistics::add_down(std::size_t bytes, double now) {
  ++num_down;
  bytes_down += bytes;
  if (first_measured_down == 0) first_measured_down = now;
  last_measured_down = now;
}

StatisticsEndpoint::StatisticsEndpoint(std::unique_ptr<Endpoint> inner) : inner_(std::move(inner)) {
  inner_->add_listener(this);
}

StatisticsEndpoint::~StatisticsEndpoint() { inner_->remove_listener(this); }

void StatisticsEndpoint::send(const Address& destination, std::string_view packet) {
  // Only packets longer than the prefix have an id byte; a 23-byte packet is counted under the
  // byte at index 22. Shorter packets and disabled prefixes are still sent and counted by
  // count_sent.
  if (packet.size() > PREFIX_SIZE) {
    std::string prefix(packet.substr(0, PREFIX_SIZE));
    if (enabled_.count(prefix)) {
      // operator[] creates the prefix and id entries on first use.
      statistics_[prefix][static_cast<std::uint8_t>(packet[PREFIX_SIZE])].add_up(packet.size(), unix_time());
    }
  }
  count_sent(packet.size());
  inner_->send(destination, packet);
}

void StatisticsEndpoint::on_packet(const Address& source, std::string_view data) {
  if (data.size() > PREFIX_SIZE) {
    std::string prefix(data.substr(0, PREFIX_SIZE));
    if (enabled_.count(prefix)) {
      statistics_[prefix][static_cast<std::uint8_t>(data[PREFIX_SIZE])].add_down(data.size(), unix_time());
    }
  }
  // Every datagram is passed on, counted or not.
  notify_listeners(source, data);
}

void StatisticsEndpoint::enable_community_statistics(const std::string& prefix, bool enabled) {
  if (enabled) {
    enabled_.insert(prefix);
  } else {
    enabled_.erase(prefix);
  }
}

std::map<std::uint8_t, MessageStatistics> StatisticsEndpoint::get_message_statistics(const std::string& prefix) const {
  auto found = statistics_.find(prefix);
  // A copy is returned; an unknown prefix yields an empty map.
  return found == statistics_.end() ? std::map<std::uint8_t, MessageStatistics>{} : found->second;
}

MessageStatistics StatisticsEndpoint::get_aggregate_statistics(const std::string& prefix) const {
  MessageStatistics total;
  for (const auto& [id, statistics] : get_message_statistics(prefix)) {
    total.num_up += statistics.num_up;
    total.num_down += statistics.num_down;
    total.bytes_up += statistics.bytes_up;
    total.bytes_down += statistics.bytes_down;
    // Zero stands for unset, so earliest(0, 5) is 5 and earliest(3, 5) is 3; end times simply take
    // the maximum.
    auto earliest = [](double a, double b) { return a == 0 ? b : (b == 0 ? a : std::min(a, b)); };
    total.first_measured_up = earliest(total.first_measured_up, statistics.first_measured_up);
    total.first_measured_down = earliest(total.first_measured_down, statistics.first_measured_down);
    total.last_measured_up = std::max(total.last_measured_up, statistics.last_measured_up);
    total.last_measured_down = std::max(total.last_measured_down, statistics.last_measured_down);
  }
  return total;
}

}  // namespace vorn
