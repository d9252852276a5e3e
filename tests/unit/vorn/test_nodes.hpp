// Kit nodes for tests: each has its own UDP endpoint on 127.0.0.1, registry and key.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "support/test_support.hpp"
#include "vorn/community/community.hpp"
#include "vorn/endpoint/endpoint.hpp"

namespace vorn_test {

struct Node {
  explicit Node(boost::asio::io_context& loop) : endpoint(loop.get_executor(), 0, "127.0.0.1") {
    testing_support::run_to_completion(loop, [](vorn::UDPEndpoint& e) -> common::awaitable<void> {
      const bool opened = co_await e.open();
      if (!opened) throw std::runtime_error("could not open a test endpoint");
    }(endpoint));
    peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate(), endpoint.get_address());
  }
  vorn::CommunitySettings settings(boost::asio::io_context& loop, int max_peers = 30) {
    return {peer, &endpoint, network, max_peers, loop.get_executor()};
  }
  vorn::Address address() const { return endpoint.get_address(); }

  vorn::UDPEndpoint endpoint;
  std::shared_ptr<vorn::Network> network = std::make_shared<vorn::Network>();
  vorn::PeerPtr peer;
};

// A peer record as another node sees it.
inline vorn::PeerPtr remote_view(const Node& node) {
  return std::make_shared<vorn::Peer>(node.peer->public_key(), node.address());
}

}  // namespace vorn_test
