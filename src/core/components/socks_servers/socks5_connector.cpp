// The HTTP client's connections through a SOCKS5 proxy.
#include "core/components/socks_servers/socks5_connector.hpp"

#include "core/components/socks_servers/socks5_client.hpp"

namespace corvane {

// Each call makes a new client for the proxy endpoint. After the CONNECT succeeds, the client
// gives up its socket, which is already tunnelled to host:port.
common::awaitable<boost::asio::ip::tcp::socket> Socks5Connector::connect(const std::string& host, std::uint16_t port,
                                                                         const common::CancelToken& token) {
  Socks5Client client(co_await boost::asio::this_coro::executor, proxy_);
  const socks5::SocksAddress target{host, port};
  co_await client.connect_tcp(target, token);
  co_return client.release_tcp_socket();
}

}  // namespace corvane
