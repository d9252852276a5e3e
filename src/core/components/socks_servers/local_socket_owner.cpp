// Socket owners from /proc/net/{tcp,udp}{,6}.
#include "core/components/socks_servers/local_socket_owner.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

namespace socket_table {

namespace {

// Parses the whole view as unsigned hexadecimal. Trailing characters, an empty view or a value
// past 32 bits all give nothing, so a field like "1F90x" is rejected rather than read only up to
// its valid prefix.
std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (the address as the kernel holds it, in network order, printed as a
// native integer) or its 32-digit IPv6 form.
bool parse_address(std::string_view text, std::uint32_t& ip, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto address = text.substr(0, colon);
  const auto parsed_port = hex32(text.substr(colon + 1));
  // The port field can hold up to 32 bits of hex, so anything above 0xffff cannot be a port and
  // rejects the whole line.
  if (!parsed_port || *parsed_port > 0xffff) return false;
  port = static_cast<std::uint16_t>(*parsed_port);
  if (address.size() == 8) {
    const auto raw = hex32(address);
    if (!raw) return false;
    // The IPv4 form and each IPv6 word are passed through ntohl, so the Row holds the same
    // host-order integer that address_v4::to_uint() gives the callers.
    ip = ntohl(*raw);
    return true;
  }
  if (address.size() != 32) return false;
  std::uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    const auto raw = hex32(address.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!raw) return false;
    words[i] = ntohl(*raw);
  }
  // Only addresses whose first 64 bits are zero can be the IPv6 any address or a v4-mapped
  // address; every other IPv6 row is skipped.
  if (words[0] != 0 || words[1] != 0) return false;
  if (words[2] == 0 && words[3] == 0) {
    ip = 0;  // the IPv6 any address also takes IPv4 traffic
    return true;
  }
  // The third word must be the v4-mapped marker; the fourth word then carries the IPv4 address.
  if (words[2] != 0x0000ffff) return false;
  ip = words[3];
  return true;
}

}  // namespace

std::optional<Row> parse_row(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t position = 0;
  // Splits on runs of spaces, so the leading padding before the slot number and the column padding
  // produce no empty fields. The header row then fails the check below because its first field has
  // no trailing colon.
  while (position < line.size()) {
    const auto start = line.find_first_not_of(' ', position);
    if (start == std::string_view::npos) break;
    const auto end = line.find(' ', start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    position = end;
  }
  // sl, local, remote, st, queues, timer, retransmits, uid, ...
  if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  Row row;
  if (!parse_address(fields[1], row.local_ip, row.local_port)) return std::nullopt;
  if (!parse_address(fields[2], row.remote_ip, row.remote_port)) return std::nullopt;
  std::uint32_t uid = 0;
  // The uid column is decimal, unlike the hexadecimal address columns.
  const auto [end, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
  if (error != std::errc() || end != fields[7].data() + fields[7].size()) return std::nullopt;
  row.uid = static_cast<uid_t>(uid);
  return row;
}

}  // namespace socket_table

namespace {

// A file that cannot be opened yields no lines, so a missing tcp6 or udp6 table adds no rows and
// raises no error.
void for_each_row(std::initializer_list<const char*> files, const std::function<void(const socket_table::Row&)>& visit) {
  for (const char* file : files) {
    std::ifstream table(file);
    std::string line;
    while (std::getline(table, line)) {
      if (auto row = socket_table::parse_row(line)) visit(*row);
    }
  }
}

}  // namespace

std::optional<uid_t> tcp_peer_owner(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& us) {
  if (!peer.address().is_v4() || !us.address().is_v4()) return std::nullopt;
  const auto peer_ip = peer.address().to_v4().to_uint();
  const auto our_ip = us.address().to_v4().to_uint();
  std::optional<uid_t> owner;
  // Rows from the IPv6 table take part only in their v4-mapped form. When several rows match, the
  // last one read sets the owner.
  for_each_row({"/proc/net/tcp", "/proc/net/tcp6"}, [&](const socket_table::Row& row) {
    if (row.local_ip == peer_ip && row.local_port == peer.port() && row.remote_ip == our_ip &&
        row.remote_port == us.port()) {
      owner = row.uid;
    }
  });
  return owner;
}

std::optional<uid_t> udp_peer_owner(const boost::asio::ip::udp::endpoint& peer) {
  if (!peer.address().is_v4()) return std::nullopt;
  const auto peer_ip = peer.address().to_v4().to_uint();
  std::optional<uid_t> owner;
  bool ambiguous = false;
  for_each_row({"/proc/net/udp", "/proc/net/udp6"}, [&](const socket_table::Row& row) {
    // A socket bound to 0 (any address, including the IPv6 any address) receives on every address,
    // so it may also be the sender.
    if (row.local_port != peer.port() || (row.local_ip != peer_ip && row.local_ip != 0)) return;
    // Two sockets on the same port with different owners leave the sender unknown, and reporting
    // either one could name the wrong user.
    if (owner && *owner != row.uid) ambiguous = true;
    owner = row.uid;
  });
  if (ambiguous) return std::nullopt;
  return owner;
}

}  // namespace corvane
