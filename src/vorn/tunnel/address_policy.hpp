// Which addresses an exit (or a relay extending to a peer it does not know) may send to: not
// loopback, private, link-local, shared, multicast, benchmarking (198.18/15), protocol
// assignment (192.0.0/24) or documentation addresses unless the tunnel test network (which
// runs on 127.0.0.1) allows them, and never reserved or broadcast ones.
#pragma once

#include <optional>
#include <string>

#include "vorn/address.hpp"

namespace vorn {

// Nothing when `address` is a public unicast IPv4 address with a port; otherwise why it is
// refused ("loopback", "private", ...). With `test_network` only "this network" (0/8),
// class E (reserved, where circuits have their pseudo-addresses), broadcast and port 0
// stay refused.
std::optional<std::string> refused_target(const Address& address, bool test_network);

}  // namespace vorn
