// The UDP socket of one exit: it sends a circuit's data to the Internet and hands back what
// arrives, each circuit from its own port so that answers find their circuit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "vorn/address.hpp"

namespace vorn {

class ExitUdpSocket {
 public:
  // Called on the loop for every datagram received, until close().
  using Receiver = std::function<void(const Address& source, std::string_view data)>;

  ExitUdpSocket(common::Executor executor, Receiver receiver);
  ~ExitUdpSocket();
  ExitUdpSocket(const ExitUdpSocket&) = delete;
  ExitUdpSocket& operator=(const ExitUdpSocket&) = delete;

  // Binds to `ip` on a free port and starts reading. False (with a log line) on failure.
  bool open(const std::string& ip);
  // Sends one datagram (while a batch of received datagrams is handled, together with the
  // others at its end: see common::DatagramSendBatch). A failure is logged and the datagram
  // dropped. False when the socket is closed.
  bool send(const Address& destination, std::string_view data);
  void close();
  Address local_address() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The IPv4 addresses of `host` (with `port`); empty when it does not resolve. Cancelled with
// `token`.
common::awaitable<std::vector<Address>> resolve_ipv4(std::string host, std::uint16_t port, common::CancelToken token);

}  // namespace vorn
