// What the overlay benchmarks share: a loop runner with a deadline, kit nodes with their own
// UDP socket on 127.0.0.1, and unloading a community from outside a coroutine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "common/async.hpp"
#include "vorn/community/community.hpp"
#include "vorn/endpoint/endpoint.hpp"

namespace bench {

using namespace std::chrono_literals;

// Runs the loop until `done` holds; throws when `limit` passes first.
inline void run_until(boost::asio::io_context& loop, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("benchmark step timed out");
    if (loop.stopped()) loop.restart();
    loop.run_one_for(10ms);
  }
}

// A kit node: its own key, registry and UDP socket on 127.0.0.1.
struct Node {
  explicit Node(boost::asio::io_context& loop) : endpoint(loop.get_executor(), 0, "127.0.0.1") {
    bool finished = false;
    bool opened = false;
    common::spawn_detached(
        loop.get_executor(),
        [](vorn::UDPEndpoint& e, bool& opened, bool& finished) -> common::awaitable<void> {
          const bool result = co_await e.open();
          opened = result;
          finished = true;
        }(endpoint, opened, finished),
        "open a benchmark endpoint");
    run_until(loop, [&] { return finished; }, 10s);
    if (!opened) throw std::runtime_error("could not open a benchmark endpoint");
    peer = std::make_shared<vorn::Peer>(vorn::PrivateKey::generate(), endpoint.get_address());
  }
  vorn::CommunitySettings settings(boost::asio::io_context& loop) {
    return {peer, &endpoint, network, 30, loop.get_executor()};
  }
  vorn::Address address() const { return endpoint.get_address(); }
  vorn::UDPEndpoint endpoint;
  std::shared_ptr<vorn::Network> network = std::make_shared<vorn::Network>();
  vorn::PeerPtr peer;
};

inline void unload(boost::asio::io_context& loop, vorn::Community& community) {
  bool finished = false;
  common::spawn_detached(
      loop.get_executor(),
      [](vorn::Community& c, bool& finished) -> common::awaitable<void> {
        co_await c.unload();
        finished = true;
      }(community, finished),
      "unload a benchmark community");
  run_until(loop, [&] { return finished; }, 10s);
}

}  // namespace bench
