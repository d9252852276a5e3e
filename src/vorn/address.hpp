// IPv4 socket addresses as the overlay sees them: a peer's address is only where it was last
// heard from; its identity is its key.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

struct Address {
  std::uint32_t ip = 0;  // host byte order
  std::uint16_t port = 0;

  // "a.b.c.d"
  std::string host() const;
  // "a.b.c.d:port"
  std::string to_string() const;
  bool is_zero() const { return ip == 0 && port == 0; }

  // Parses "a.b.c.d:port" or a dotted address with a separate port. Nothing on bad input.
  static std::optional<Address> parse(std::string_view text);
  static std::optional<Address> from_host(std::string_view host, std::uint16_t port);

  auto operator<=>(const Address&) const = default;
};

// A host name and port, resolved when used (bootstrap servers).
struct DomainAddress {
  std::string host;
  std::uint16_t port = 0;
};

}  // namespace vorn

template <>
struct std::hash<vorn::Address> {
  std::size_t operator()(const vorn::Address& address) const noexcept {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(address.ip) << 16) | address.port);
  }
};
