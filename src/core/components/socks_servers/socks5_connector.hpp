// Opens the core HTTP client's connections through a SOCKS5 proxy: each connection is a
// CONNECT to the target, with host names passed to the proxy unresolved.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/utilities/http_client.hpp"

namespace corvane {

class Socks5Connector : public HttpConnector {
 public:
  explicit Socks5Connector(boost::asio::ip::tcp::endpoint proxy) : proxy_(std::move(proxy)) {}

  // Throws Socks5Error when the proxy refuses, a system_error when it cannot be reached, and
  // common::Cancelled when `token` is cancelled first (the HTTP client's connect time-out).
  common::awaitable<boost::asio::ip::tcp::socket> connect(const std::string& host, std::uint16_t port,
                                                          const common::CancelToken& token) override;

  const boost::asio::ip::tcp::endpoint& proxy() const { return proxy_; }

 private:
  boost::asio::ip::tcp::endpoint proxy_;
};

}  // namespace corvane
