// A local SOCKS5 server on 127.0.0.1: accepts clients and keeps their connections. The traffic
// they send goes to the output stream, which the tunnel dispatcher provides.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.hpp"
#include "common/logging.hpp"

namespace corvane {

class AsyncGroup;
class Socks5Connection;
class Socks5OutputStream;

class Socks5Server {
 public:
  // Port 0 lets the system choose. The output stream may be set later; it must outlive its use.
  explicit Socks5Server(common::Executor executor, int port = 0, Socks5OutputStream* output_stream = nullptr);
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  // Listens on 127.0.0.1 at the port and records the bound port. Throws
  // boost::system::system_error when the port cannot be bound.
  void start();
  // Closes every connection with the reason "stopping", empties the sessions, closes the
  // listener and waits for the server's tasks to end.
  common::awaitable<void> stop();

  // The bound port once started (else the requested one).
  int port() const { return port_; }
  common::Executor executor() const { return executor_; }

  Socks5OutputStream* output_stream() const { return output_stream_; }
  void set_output_stream(Socks5OutputStream* output_stream) { output_stream_ = output_stream; }

  // The open connections, oldest first.
  const std::vector<std::shared_ptr<Socks5Connection>>& sessions() const { return sessions_; }

  // Removes the connection and closes it.
  void connection_lost(Socks5Connection& connection);

 private:
  common::awaitable<void> accept_loop(common::CancelToken token);

  common::Executor executor_;
  int port_;
  Socks5OutputStream* output_stream_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<AsyncGroup> tasks_;
  std::vector<std::shared_ptr<Socks5Connection>> sessions_;
  common::LogRateLimit refusals_;
  common::Logger logger_;
};

}  // namespace corvane
