/*
 * Finds free ports by binding both a TCP and a UDP IPv4 socket to each candidate, and passes over
 * ports already in the instance's remembered set. A port that is found is added to that set when
 * remembering is on, so later searches on the same instance skip it. The process-wide instance has
 * remembering on. The set is guarded by a mutex.
 */
#include "core/utilities/network_utils.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

namespace corvane {
namespace {

// Opens a fresh socket, binds it on all interfaces and closes it at once, so the port is not held
// afterwards. A socket that cannot be created counts as not bindable.
bool can_bind(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

NetworkUtils::NetworkUtils(bool remember_ports)
    : remember_ports_(remember_ports), logger_(common::get_logger("NetworkUtils")) {}

NetworkUtils& NetworkUtils::process_instance() {
  static NetworkUtils instance(/*remember_ports=*/true);
  return instance;
}

bool NetworkUtils::is_port_free(int port) {
  // The range check runs first, so an out-of-range value never reaches the cast to 16 bits.
  return port >= 0 && port <= MAX_PORT && can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port);
}

int NetworkUtils::get_first_free_port(int start, int stop) {
  logger_->info("Looking for first free port in range [{}..{}]", start, stop);
  // `stop` itself is never tried: for [49152..49155] only 49152, 49153 and 49154 are tested.
  for (int port = start; port < stop; ++port) {
    if (not_in_use(port) && is_port_free(port)) {
      logger_->debug("{} is free", port);
      return remember(port);
    }
    logger_->debug("{} in use", port);
  }
  throw FreePortNotFoundError("Free port not found in range [" + std::to_string(start) + ".." + std::to_string(stop) + "]");
}

int NetworkUtils::get_random_free_port(int start, int stop, int attempts) {
  // Clamped to 0..MAX_PORT. The distribution includes both ends, so `stop` can be picked, and
  // draws may repeat, so `attempts` counts draws rather than distinct ports.
  start = std::max(0, start);
  stop = std::min(MAX_PORT, stop);
  logger_->info("Looking for random free port in range [{}..{}]", start, stop);
  // One generator per thread, seeded once from random_device.
  static thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(start, stop);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int port = pick(random);
    if (not_in_use(port) && is_port_free(port)) {
      logger_->debug("{} is free", port);
      return remember(port);
    }
    logger_->debug("{} in use", port);
  }
  throw FreePortNotFoundError("Free port not found in range [" + std::to_string(start) + ".." + std::to_string(stop) + "]");
}

int NetworkUtils::remember(int port) {
  // With remembering off the set stays empty, so not_in_use is true for every port.
  if (remember_ports_) {
    std::lock_guard lock(mutex_);
    ports_in_use_.insert(port);
  }
  return port;
}

bool NetworkUtils::not_in_use(int port) const {
  std::lock_guard lock(mutex_);
  return !ports_in_use_.contains(port);
}

std::vector<int> NetworkUtils::ports_in_use() const {
  std::lock_guard lock(mutex_);
  return {ports_in_use_.begin(), ports_in_use_.end()};
}

}  // namespace corvane
