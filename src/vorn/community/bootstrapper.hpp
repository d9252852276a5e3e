// Where a community with no peers goes first.
#pragma once

#include <memory>
#include <vector>

#include "common/async.hpp"
#include "vorn/address.hpp"

namespace vorn {

class Bootstrapper {
 public:
  virtual ~Bootstrapper() = default;
  // The addresses to send introduction requests to.
  virtual common::awaitable<std::vector<Address>> get_addresses() = 0;
  // Addresses that belong to bootstrap servers (never introduced to others as peers).
  virtual std::vector<Address> known_addresses() const = 0;
};

// Fixed IPv4 addresses and host names resolved at each use.
class AddressBootstrapper : public Bootstrapper {
 public:
  AddressBootstrapper(std::vector<Address> ip_addresses, std::vector<DomainAddress> dns_addresses);
  common::awaitable<std::vector<Address>> get_addresses() override;
  std::vector<Address> known_addresses() const override;

 private:
  std::vector<Address> ip_addresses_;
  std::vector<DomainAddress> dns_addresses_;
  std::vector<Address> resolved_;
};

// The kit's default bootstrap servers. No public servers are run for this network yet, so the
// list is empty; a deployment configures its own (the bootstrap override).
std::vector<Address> default_bootstrap_ip_addresses();
std::vector<DomainAddress> default_bootstrap_dns_addresses();
std::unique_ptr<Bootstrapper> make_default_bootstrapper();

}  // namespace vorn
