// Bootstrap addresses, with host names resolved through the loop's resolver.
#include "vorn/community/bootstrapper.hpp"

#include <boost/asio/ip/udp.hpp>

#include "common/logging.hpp"

namespace vorn {

AddressBootstrapper::AddressBootstrapper(std::vector<Address> ip_addresses, std::vector<DomainAddress> dns_addresses)
    : ip_addresses_(std::move(ip_addresses)), dns_addresses_(std::move(dns_addresses)) {}

// Starts from the fixed addresses and appends the IPv4 results of resolving each host name in
// turn. A name that fails to resolve is logged and skipped, so the result may hold only the fixed
// list. No resolver is made when there are no names.
common::awaitable<std::vector<Address>> AddressBootstrapper::get_addresses() {
  std::vector<Address> addresses = ip_addresses_;
  if (!dns_addresses_.empty()) {
    boost::asio::ip::udp::resolver resolver(co_await boost::asio::this_coro::executor);
    for (const auto& domain : dns_addresses_) {
      boost::system::error_code error;
      auto results = co_await resolver.async_resolve(boost::asio::ip::udp::v4(), domain.host,
                                                     std::to_string(domain.port),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error) {
        common::get_logger("AddressBootstrapper")->warn("Could not resolve {}: {}", domain.host, error.message());
        continue;
      }
      for (const auto& entry : results) {
        const auto endpoint = entry.endpoint();
        if (endpoint.address().is_v4()) {
          addresses.push_back(Address{endpoint.address().to_v4().to_uint(), endpoint.port()});
        }
      }
    }
  }
  // The whole returned list is kept for known_addresses. Before the first call, known_addresses
  // gives only the fixed list.
  resolved_ = addresses;
  co_return addresses;
}

std::vector<Address> AddressBootstrapper::known_addresses() const {
  auto addresses = ip_addresses_;
  addresses.insert(addresses.end(), resolved_.begin(), resolved_.end());
  return addresses;
}

std::vector<Address> default_bootstrap_ip_addresses() { return {}; }
std::vector<DomainAddress> default_bootstrap_dns_addresses() { return {}; }

// Both default lists are empty, so the bootstrapper made here yields no addresses, and bootstrap
// walks nowhere when this is its only bootstrapper.
std::unique_ptr<Bootstrapper> make_default_bootstrapper() {
  return std::make_unique<AddressBootstrapper>(default_bootstrap_ip_addresses(), default_bootstrap_dns_addresses());
}

}  // namespace vorn
