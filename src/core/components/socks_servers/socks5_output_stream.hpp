// The receiver of everything the local SOCKS5 servers accept. The servers never open outside
// connections themselves: the tunnel dispatcher implements this interface and carries the
// traffic over circuits. A server without an output stream drops the traffic.
#pragma once

#include <string>

#include "core/components/socks_servers/socks5_codec.hpp"

namespace corvane {

class Socks5Connection;
class SocksUDPConnection;

class Socks5OutputStream {
 public:
  virtual ~Socks5OutputStream() = default;

  // A datagram (fragment 0, with a destination) that a client sent through `relay`. Returns
  // true when the datagram was taken on. Answers go back through relay.send_datagram().
  virtual bool on_socks5_udp_data(SocksUDPConnection& relay, const socks5::UdpPacket& packet) = 0;

  // Bytes that a client sent after its CONNECT to `target`, one call per received chunk. The
  // receiver answers with connection.write() and then closes the connection; it may keep the
  // connection alive meanwhile through connection.shared_from_this().
  virtual void on_socks5_tcp_data(Socks5Connection& connection, const socks5::SocksAddress& target,
                                  std::string data) = 0;

  // The connection is closing: whatever the receiver keeps for it goes now.
  virtual void on_socks5_connection_closed(Socks5Connection&) {}
};

}  // namespace corvane
