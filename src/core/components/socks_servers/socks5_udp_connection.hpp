// The UDP relay of one SOCKS5 connection after UDP ASSOCIATE: datagrams from the client go to
// the server's output stream, answers go back to the client. It listens on 127.0.0.1 only and
// takes datagrams only from the loopback interface.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "common/async.hpp"
#include "common/datagram_batch.hpp"
#include "common/logging.hpp"
#include "core/components/socks_servers/socks5_codec.hpp"

namespace corvane {

class Socks5Connection;

class SocksUDPConnection : public std::enable_shared_from_this<SocksUDPConnection> {
 public:
  // `requested` is the client address named in the UDP ASSOCIATE request. A part left
  // unspecified there (address 0.0.0.0, or port 0, or a host name) is learnt from the first
  // datagram that comes from a socket of the user the core runs as; datagrams from any other
  // address are ignored.
  SocksUDPConnection(Socks5Connection& connection, const socks5::SocksAddress& requested);
  ~SocksUDPConnection();
  SocksUDPConnection(const SocksUDPConnection&) = delete;
  SocksUDPConnection& operator=(const SocksUDPConnection&) = delete;

  // Binds 127.0.0.1 on a system-chosen port and starts receiving. Throws on failure.
  void open();
  void close();

  int get_listen_port() const { return listen_port_; }

  // Sends an encoded SOCKS5 UDP datagram to the client (while a batch of received datagrams is
  // handled, together with the others at its end: see common::DatagramSendBatch). Returns
  // false (and logs "cannot send data, no clue where to send it to") while the client's
  // address is unknown, and false once the relay is closed or the socket refuses it.
  bool send_datagram(std::string_view data);

  // The client's UDP address, once it is fully known.
  std::optional<boost::asio::ip::udp::endpoint> remote_udp_address() const;

  // Makes `address` the client's UDP address: datagrams go there and are taken only from it.
  void set_remote_udp_address(const boost::asio::ip::udp::endpoint& address);

  // The connection this relay belongs to; nullptr once the relay is closed.
  Socks5Connection* connection() const { return connection_; }

 private:
  common::awaitable<void> receive_loop();
  void datagram_received(std::string_view data, const boost::asio::ip::udp::endpoint& source);
  // Sends what is queued; false when a datagram was dropped.
  bool flush();
  // True when `source` may send through this relay; learns the unknown parts of the address.
  bool accept_source(const boost::asio::ip::udp::endpoint& source);

  Socks5Connection* connection_;
  boost::asio::ip::udp::socket socket_;
  // The parts of the client address known so far (unspecified address / port 0 when not).
  boost::asio::ip::address_v4 remote_address_;
  std::uint16_t remote_port_ = 0;
  int listen_port_ = 0;
  bool closed_ = false;
  common::DatagramBatchWriter outgoing_;
  bool flush_pending_ = false;
  common::LogRateLimit refusals_;
  common::Logger logger_;
};

}  // namespace corvane
