// Port probing with a remembered set of ports this process has taken or reserved, so that
// random port choices of one component do not collide with another's.
#pragma once

#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/logging.hpp"

namespace corvane {

class FreePortNotFoundError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class NetworkUtils {
 public:
  static constexpr int MAX_PORT = 65535;
  static constexpr int FIRST_EPHEMERAL_PORT = 49152;

  explicit NetworkUtils(bool remember_ports = false);

  // The process-wide instance, with remembering on.
  static NetworkUtils& process_instance();

  // Both a TCP and a UDP IPv4 socket can be bound to `port` on all interfaces.
  static bool is_port_free(int port);

  int get_first_free_port(int start = FIRST_EPHEMERAL_PORT, int stop = MAX_PORT);
  int get_random_free_port(int start = FIRST_EPHEMERAL_PORT, int stop = MAX_PORT, int attempts = 100);

  // Adds the port to the remembered set (when remembering is on) and returns it.
  int remember(int port);
  bool not_in_use(int port) const;
  std::vector<int> ports_in_use() const;

 private:
  bool remember_ports_;
  mutable std::mutex mutex_;
  std::set<int> ports_in_use_;
  common::Logger logger_;
};

}  // namespace corvane
