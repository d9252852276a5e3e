// Runs the five local SOCKS5 servers and publishes their ports.
#include "core/components/socks_servers/socks_servers_component.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/components/socks_servers/socks5_server.hpp"
#include "core/utilities/network_utils.hpp"

namespace corvane {

SocksServersComponent::SocksServersComponent() : Component("SocksServersComponent") {}

SocksServersComponent::~SocksServersComponent() = default;

common::awaitable<void> SocksServersComponent::run() {
  co_await Component::run();
  // Each server is made with port 0, so start() binds a system-chosen port that port() then
  // returns. A bind failure throws out of run, and the servers started before it stay in
  // socks_servers_.
  for (int i = 0; i < NUMBER_OF_SOCKS5_SERVERS; ++i) {
    auto server = std::make_unique<Socks5Server>(session().executor());
    server->start();
    socks_ports_.push_back(NetworkUtils::process_instance().remember(server->port()));
    socks_servers_.push_back(std::move(server));
  }
  logger_->info("Socks listen port: [{}]", fmt::join(socks_ports_, ", "));
}

common::awaitable<void> SocksServersComponent::shutdown() {
  co_await Component::shutdown();
  // The servers stop one at a time, in hop order, and each stop is awaited before the next one
  // begins.
  for (auto& server : socks_servers_) co_await server->stop();
}

}  // namespace corvane
