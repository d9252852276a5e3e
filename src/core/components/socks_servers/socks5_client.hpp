// A small SOCKS5 client for the core's own traffic through a SOCKS5 proxy: UDP datagrams
// through UDP ASSOCIATE, or one TCP stream through CONNECT (never both on one client).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.hpp"
#include "core/components/socks_servers/socks5_codec.hpp"

namespace corvane {

using socks5::Socks5Error;

class Socks5Client {
 public:
  // Receives what comes back: after UDP ASSOCIATE each datagram's payload with the address it
  // came from; after CONNECT each received chunk with the CONNECT target.
  using Callback = std::function<void(std::string data, const socks5::SocksAddress& source)>;

  // Nothing is sent before the first associate_udp() or connect_tcp(). Without a callback a
  // CONNECT stream is not read, so that release_tcp_socket() can hand it over.
  Socks5Client(common::Executor executor, boost::asio::ip::tcp::endpoint proxy, Callback callback = {});
  ~Socks5Client();
  Socks5Client(const Socks5Client&) = delete;
  Socks5Client& operator=(const Socks5Client&) = delete;

  // Logs in and asks the proxy for a UDP relay for a new UDP socket on 127.0.0.1. Does nothing
  // when already associated. Throws Socks5Error ("Client already used for connecting to
  // {host}:{port}", "Unsupported proxy server", "UDP associate failed"), a system_error when the
  // proxy cannot be reached, or common::Cancelled when `token` is cancelled first.
  common::awaitable<void> associate_udp(const common::CancelToken& token = {});

  // Sends one datagram to `target` through the relay. A host that is not an IPv4 literal
  // travels as a domain name. Throws Socks5Error "Not associated yet. First call
  // associate_udp." before association. Returns false when the socket refused the datagram.
  bool sendto(std::string_view data, const socks5::SocksAddress& target);

  // Logs in and asks the proxy to connect to `target`. Does nothing when already connected.
  // Throws Socks5Error ("Client already used for UDP communication", "Unsupported proxy
  // server", "TCP connect failed"), a system_error, or common::Cancelled.
  common::awaitable<void> connect_tcp(const socks5::SocksAddress& target, const common::CancelToken& token = {});

  // Sends bytes over the CONNECT stream. Throws Socks5Error "Not connected yet. First call
  // connect_tcp." before a CONNECT succeeded, and a system_error when the write fails.
  common::awaitable<void> write(std::string data);

  // Hands the established CONNECT stream to a new owner (the HTTP connector). Throws
  // Socks5Error when there is no CONNECT stream or when the client reads it for a callback.
  boost::asio::ip::tcp::socket release_tcp_socket();

  // Closes the proxy connection and the UDP socket; pending operations end.
  void close();

  bool connected() const;
  bool associated() const;

 private:
  struct State;
  common::awaitable<void> login(const common::CancelToken& token);
  common::awaitable<socks5::CommandReply> command(const socks5::CommandRequest& request,
                                                  const common::CancelToken& token);
  std::shared_ptr<State> state_;
};

}  // namespace corvane
