// Which local user owns the other end of a loopback connection or the socket a loopback
// datagram came from, read from the kernel's socket tables (/proc/net). The SOCKS5 servers
// serve only the user the core runs as: another user of the machine must not send through
// its circuits or take over a UDP relay.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace corvane {

// The owner of the TCP socket whose local end is `peer` and remote end `us` (the client side
// of a connection to us); nothing when no such socket is listed.
std::optional<uid_t> tcp_peer_owner(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& us);
// The owner of the UDP socket bound to `peer`'s port on `peer`'s address or on any address;
// nothing when none is listed, or when several are and their owners differ.
std::optional<uid_t> udp_peer_owner(const boost::asio::ip::udp::endpoint& peer);

namespace socket_table {
// One row of a /proc/net socket table: local and remote IPv4 address (host order; v4-mapped
// IPv6 rows give their IPv4 address, the IPv6 any address gives 0), ports, and the owner.
struct Row {
  std::uint32_t local_ip = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_ip = 0;
  std::uint16_t remote_port = 0;
  uid_t uid = 0;
};
// Parses one line of /proc/net/{tcp,udp,tcp6,udp6}; nothing for the header, for IPv6 rows
// that are not v4-mapped (or any), and for malformed lines.
std::optional<Row> parse_row(std::string_view line);
}  // namespace socket_table

}  // namespace corvane
