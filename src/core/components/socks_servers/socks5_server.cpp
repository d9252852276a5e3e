// A local SOCKS5 server: the listener on 127.0.0.1 and the set of its client connections.
#include "core/components/socks_servers/socks5_server.hpp"

#include <algorithm>

#include <unistd.h>

#include "core/components/socks_servers/local_socket_owner.hpp"
#include "core/components/socks_servers/socks5_connection.hpp"
#include "core/utilities/async_group.hpp"

namespace corvane {

namespace asio = boost::asio;
using asio::ip::tcp;

Socks5Server::Socks5Server(common::Executor executor, int port, Socks5OutputStream* output_stream)
    : executor_(executor),
      port_(port),
      output_stream_(output_stream),
      acceptor_(executor),
      tasks_(std::make_unique<AsyncGroup>(executor)),
      logger_(common::get_logger("Socks5Server")) {}

// Detaching stops connections that are kept alive elsewhere from calling back into the destroyed
// server.
Socks5Server::~Socks5Server() {
  for (auto& connection : sessions_) {
    connection->close("stopping");
    connection->detach_from_server();
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

// The server listens only on loopback. reuse_address lets a restart bind again to a port left in
// TIME_WAIT. A failed open, bind or listen throws out of start().
void Socks5Server::start() {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_));
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Reads the port back, so a requested port of 0 becomes the one the system assigned.
  port_ = acceptor_.local_endpoint().port();
  logger_->info("Started SOCKS5 server on port {}", port_);
  tasks_->add_task([this](common::CancelToken token) { return accept_loop(std::move(token)); },
                   "Socks5Server accept");
}

common::awaitable<void> Socks5Server::stop() {
  // sessions_ is emptied before any close, so connection_lost calls made during the closes find
  // nothing to erase. Cancelling the tasks last ends the accept loop and every serve loop.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& connection : sessions) {
    connection->close("stopping");
    connection->detach_from_server();
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  co_await tasks_->cancel();
}

void Socks5Server::connection_lost(Socks5Connection& connection) {
  auto found = std::find_if(sessions_.begin(), sessions_.end(),
                            [&](const auto& candidate) { return candidate.get() == &connection; });
  // Keep the connection alive while it closes.
  std::shared_ptr<Socks5Connection> kept;
  if (found != sessions_.end()) {
    kept = *found;
    sessions_.erase(found);
  }
  // Also runs for a connection that is no longer listed; a second close() does nothing.
  connection.close("connection lost");
  connection.detach_from_server();
}

common::awaitable<void> Socks5Server::accept_loop(common::CancelToken token) {
  // Closing the acceptor aborts the pending accept, so the loop ends promptly on cancel.
  auto registration = token.on_cancel([this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  while (!token.cancelled() && acceptor_.is_open()) {
    boost::system::error_code ec;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (token.cancelled() || !acceptor_.is_open()) break;
    if (ec) {
      // Running out of descriptors or a client that gave up: keep serving the others.
      logger_->warn("Accepting a SOCKS5 client failed: {}", ec.message());
      // The pause keeps a lasting failure, such as running out of descriptors, from spinning the
      // loop.
      co_await common::sleep_for(std::chrono::milliseconds(100), token);
      continue;
    }
    // Only the user the core runs as may send through its circuits.
    boost::system::error_code remote_error, local_error;
    const auto remote = socket.remote_endpoint(remote_error);
    const auto local = socket.local_endpoint(local_error);
    // A missing endpoint or an unknown owner counts as another user and is refused.
    const auto owner = remote_error || local_error ? std::nullopt : tcp_peer_owner(remote, local);
    if (!owner || *owner != ::geteuid()) {
      // refusals_ limits how often this warning is logged.
      if (refusals_.allow(logger_)) {
        logger_->warn("Refused a SOCKS5 client of another user ({})", owner ? std::to_string(*owner) : "unknown");
      }
      socket.close(remote_error);
      continue;
    }
    // The connection is listed before its serve task starts, so connection_lost can always find
    // it.
    auto connection = std::make_shared<Socks5Connection>(*this, std::move(socket));
    sessions_.push_back(connection);
    tasks_->add_task([connection](common::CancelToken token) { return connection->serve(std::move(token)); },
                     "Socks5Connection serve");
  }
}

}  // namespace corvane
