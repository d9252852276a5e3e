// The component that runs the five local SOCKS5 servers; server n (from 1) carries the traffic
// of circuits with n hops.
#pragma once

#include <memory>
#include <vector>

#include "core/components/component.hpp"

namespace corvane {

class Socks5Server;

class SocksServersComponent : public Component {
 public:
  static constexpr int NUMBER_OF_SOCKS5_SERVERS = 5;

  SocksServersComponent();
  ~SocksServersComponent() override;

  // The servers in order of hop count (index i serves i + 1 hops); empty before the start.
  const std::vector<std::unique_ptr<Socks5Server>>& socks_servers() const { return socks_servers_; }
  // Their listening ports, in the same order.
  const std::vector<int>& socks_ports() const { return socks_ports_; }

 protected:
  common::awaitable<void> run() override;
  common::awaitable<void> shutdown() override;

 private:
  std::vector<std::unique_ptr<Socks5Server>> socks_servers_;
  std::vector<int> socks_ports_;
};

}  // namespace corvane
