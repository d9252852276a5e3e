// Text forms of IPv4 addresses.
#include "vorn/address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace vorn {

std::string Address::host() const {
  return std::to_string((ip >> 24) & 0xff) + "." + std::to_string((ip >> 16) & 0xff) + "." +
         std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

std::string Address::to_string() const { return host() + ":" + std::to_string(port); }

std::optional<Address> Address::from_host(std::string_view host, std::uint16_t port) {
  // inet_pton needs a NUL-terminated string, which a string_view need not be. Its network-order
  // result is turned into host order for ip.
  std::string copy(host);
  in_addr parsed{};
  if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
  return Address{ntohl(parsed.s_addr), port};
}

std::optional<Address> Address::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return std::nullopt;
  }
  return from_host(text.substr(0, colon), static_cast<std::uint16_t>(port));
}

}  // namespace vorn
