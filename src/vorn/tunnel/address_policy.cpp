// The address filter of exits.
#include "vorn/tunnel/address_policy.hpp"

namespace vorn {

namespace {

bool in(std::uint32_t ip, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip & mask) == (network & mask);
}

// Packs four octets with the first in the high byte; for example, ipv4(10, 0, 0, 0) is 0x0A000000.
constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

}  // namespace

std::optional<std::string> refused_target(const Address& address, bool test_network) {
  const auto ip = address.ip;
  if (address.port == 0) return "port 0";
  if (ip == ipv4(255, 255, 255, 255)) return "broadcast";
  if (in(ip, ipv4(0, 0, 0, 0), 8)) return "this network";
  // Class E holds the pseudo-addresses of circuits: never a real destination.
  if (in(ip, ipv4(240, 0, 0, 0), 4)) return "reserved";
  // The checks above hold even on the test network. Throughout, the first range that matches
  // decides which reason is returned.
  if (test_network) return std::nullopt;
  if (in(ip, ipv4(127, 0, 0, 0), 8)) return "loopback";
  if (in(ip, ipv4(10, 0, 0, 0), 8) || in(ip, ipv4(172, 16, 0, 0), 12) || in(ip, ipv4(192, 168, 0, 0), 16)) {
    return "private";
  }
  if (in(ip, ipv4(169, 254, 0, 0), 16)) return "link-local";
  if (in(ip, ipv4(100, 64, 0, 0), 10)) return "shared address space";
  if (in(ip, ipv4(224, 0, 0, 0), 4)) return "multicast";
  if (in(ip, ipv4(198, 18, 0, 0), 15)) return "benchmarking";
  if (in(ip, ipv4(192, 0, 0, 0), 24)) return "protocol assignments";
  if (in(ip, ipv4(192, 0, 2, 0), 24) || in(ip, ipv4(198, 51, 100, 0), 24) || in(ip, ipv4(203, 0, 113, 0), 24)) {
    return "documentation";
  }
  return std::nullopt;
}

}  // namespace vorn
