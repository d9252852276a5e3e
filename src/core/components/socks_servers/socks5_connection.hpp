// One client connection of a local SOCKS5 server: the method negotiation, the command, and
// what follows it (a UDP relay, or CONNECT bytes handed to the server's output stream).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "core/components/socks_servers/socks5_codec.hpp"

namespace corvane {

class Socks5Server;
class SocksUDPConnection;

class Socks5Connection : public std::enable_shared_from_this<Socks5Connection> {
 public:
  enum class ConnectionState {
    BEFORE_METHOD_REQUEST,
    METHOD_REQUESTED,  // exists for completeness; never entered
    CONNECTED,
    PROXY_REQUEST_RECEIVED,
    PROXY_REQUEST_ACCEPTED,
  };
  // "BEFORE_METHOD_REQUEST", "CONNECTED", ...
  static std::string_view state_name(ConnectionState state);

  Socks5Connection(Socks5Server& server, boost::asio::ip::tcp::socket socket);
  ~Socks5Connection();
  Socks5Connection(const Socks5Connection&) = delete;
  Socks5Connection& operator=(const Socks5Connection&) = delete;

  // Reads from the client until it disconnects or the connection is closed; then tells the
  // server that the connection is lost. Run by the server for every accepted client.
  common::awaitable<void> serve(common::CancelToken token);

  // Handles received bytes as if they came from the client (the read loop's step).
  common::awaitable<void> data_received(std::string_view data);

  // Sends bytes to the client after the ones already queued. Returns false when the
  // connection is closed or the write failed.
  common::awaitable<bool> write(std::string data);

  // Closes the UDP relay and the TCP transport. Logged "Closing session, reason {reason}".
  void close(std::string_view reason);

  ConnectionState state() const { return state_; }
  // Unique among all connections of this process, never reused.
  std::uint64_t id() const { return id_; }
  bool closed() const { return closed_; }
  // The CONNECT target, once a CONNECT was accepted.
  const std::optional<socks5::SocksAddress>& connect_to() const { return connect_to_; }
  // The UDP relay, once a UDP ASSOCIATE was accepted.
  SocksUDPConnection* udp_connection() const { return udp_connection_.get(); }
  // The server that accepted this connection; nullptr once the server stopped.
  Socks5Server* server() const { return server_; }
  common::Executor executor() { return socket_.get_executor(); }
  // The client's TCP address (unset once closed).
  std::optional<boost::asio::ip::tcp::endpoint> remote_endpoint() const;

 private:
  friend class Socks5Server;
  void detach_from_server() { server_ = nullptr; }

  // One step of the state machine; returns false when it needs more bytes.
  common::awaitable<bool> process_buffer();
  common::awaitable<bool> on_method_request();
  common::awaitable<bool> on_command_request();
  common::awaitable<void> on_udp_associate(const socks5::CommandRequest& request);
  common::awaitable<void> send_reply(std::uint8_t reply, const socks5::SocksAddress& bound);

  Socks5Server* server_;
  std::uint64_t id_;
  boost::asio::ip::tcp::socket socket_;
  ConnectionState state_ = ConnectionState::BEFORE_METHOD_REQUEST;
  std::string buffer_;
  std::optional<socks5::SocksAddress> connect_to_;
  std::shared_ptr<SocksUDPConnection> udp_connection_;
  bool closed_ = false;
  bool writing_ = false;
  common::AsyncEvent write_done_;
  common::Logger logger_;
};

}  // namespace corvane
