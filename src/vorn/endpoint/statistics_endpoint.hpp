// An endpoint wrapper that counts datagrams and bytes per community prefix and message
// number, for the per-overlay message statistics.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "vorn/endpoint/endpoint.hpp"

namespace vorn {

struct MessageStatistics {
  std::uint64_t num_up = 0;
  std::uint64_t num_down = 0;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  double first_measured_up = 0;    // Unix time
  double first_measured_down = 0;
  double last_measured_up = 0;
  double last_measured_down = 0;

  void add_up(std::size_t bytes, double now);
  void add_down(std::size_t bytes, double now);
};

class StatisticsEndpoint : public Endpoint, private EndpointListener {
 public:
  // Wraps `inner`; statistics are kept for the prefixes enabled with enable_community_statistics.
  explicit StatisticsEndpoint(std::unique_ptr<Endpoint> inner);
  ~StatisticsEndpoint() override;

  void send(const Address& destination, std::string_view packet) override;
  common::awaitable<bool> open() override { return inner_->open(); }
  void close() override { inner_->close(); }
  bool is_open() const override { return inner_->is_open(); }
  Address get_address() const override { return inner_->get_address(); }
  Endpoint& inner() const { return *inner_; }

  void enable_community_statistics(const std::string& prefix, bool enabled);
  // Per message number, for one community prefix.
  std::map<std::uint8_t, MessageStatistics> get_message_statistics(const std::string& prefix) const;
  // The sum over a prefix's messages.
  MessageStatistics get_aggregate_statistics(const std::string& prefix) const;

 private:
  void on_packet(const Address& source, std::string_view data) override;
  std::unique_ptr<Endpoint> inner_;
  std::set<std::string> enabled_;
  std::map<std::string, std::map<std::uint8_t, MessageStatistics>> statistics_;
};

// Seconds since the Unix epoch, as a double.
double unix_time();

}  // namespace vorn
