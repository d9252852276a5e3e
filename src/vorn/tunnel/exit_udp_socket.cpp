// Exit sockets over Boost.Asio UDP, and name resolution for exits.
#include "vorn/tunnel/exit_udp_socket.hpp"

#include <boost/asio/ip/udp.hpp>

#include "common/errors.hpp"
#include "common/logging.hpp"

namespace vorn {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr int SOCKET_BUFFER_SIZE = 4 * 1024 * 1024;
}  // namespace

struct ExitUdpSocket::Impl {
  Impl(common::Executor executor, Receiver receiver) : socket(std::move(executor)), receiver(std::move(receiver)) {}
  udp::socket socket;
  Receiver receiver;
  bool open = false;
  Address bound;
  common::Logger logger = common::get_logger("ExitUdpSocket");
};

ExitUdpSocket::ExitUdpSocket(common::Executor executor, Receiver receiver)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(receiver))) {}

ExitUdpSocket::~ExitUdpSocket() { close(); }

bool ExitUdpSocket::open(const std::string& ip) {
  if (impl_->open) return true;
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(ip.empty() ? "0.0.0.0" : ip, error);
  if (!error) impl_->socket.open(udp::v4(), error);
  if (!error) impl_->socket.bind(udp::endpoint(address, 0), error);
  if (!error) {
    // A peer's uTP burst arrives faster than the loop relays it into circuits: roomy queues
    // keep it instead of dropping datagrams (each loss halves uTP's window). Best effort: the
    // system caps the sizes.
    boost::system::error_code ignored;
    impl_->socket.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_SIZE), ignored);
    impl_->socket.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_SIZE), ignored);
  }
  if (error) {
    impl_->logger->warn("Could not open an exit socket on {}: {}", ip, error.message());
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
    return false;
  }
  const auto local = impl_->socket.local_endpoint(error);
  impl_->bound = Address{local.address().to_v4().to_uint(), local.port()};
  impl_->open = true;
  // The reader holds the shared state, so a completion after close() finds it intact and
  // calls nothing.
  common::spawn_detached(
      impl_->socket.get_executor(),
      [](std::shared_ptr<Impl> impl) -> common::awaitable<void> {
        std::vector<char> buffer(65536);
        udp::endpoint sender;
        while (impl->open) {
          boost::system::error_code read_error;
          const auto size = co_await impl->socket.async_receive_from(
              asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, read_error));
          if (!impl->open) break;
          if (read_error) {
            if (read_error == asio::error::operation_aborted) break;
            continue;  // ICMP errors of earlier sends surface here
          }
          if (!sender.address().is_v4()) continue;
          try {
            impl->receiver(Address{sender.address().to_v4().to_uint(), sender.port()}, std::string_view(buffer.data(), size));
          } catch (...) {
            impl->logger->error("Error while handling an exit datagram: {}",
                                common::describe_exception(std::current_exception()));
          }
        }
      }(impl_),
      "exit socket reader");
  return true;
}

bool ExitUdpSocket::send(const Address& destination, std::string_view data) {
  if (!impl_->open) return false;
  boost::system::error_code error;
  impl_->socket.send_to(asio::buffer(data.data(), data.size()),
                        udp::endpoint(asio::ip::address_v4(destination.ip), destination.port), 0, error);
  if (error) {
    impl_->logger->debug("Exit dropped a datagram to {}: {}", destination.to_string(), error.message());
    return false;
  }
  return true;
}

void ExitUdpSocket::close() {
  if (!impl_->open) return;
  impl_->open = false;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

Address ExitUdpSocket::local_address() const { return impl_->bound; }

common::awaitable<std::vector<Address>> resolve_ipv4(std::string host, std::uint16_t port, common::CancelToken token) {
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto registration = token.on_cancel([&resolver] { resolver.cancel(); });
  boost::system::error_code error;
  auto results = co_await resolver.async_resolve(udp::v4(), host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, error));
  token.throw_if_cancelled();
  std::vector<Address> addresses;
  if (error) co_return addresses;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    if (endpoint.address().is_v4()) addresses.push_back(Address{endpoint.address().to_v4().to_uint(), port});
  }
  co_return addresses;
}

}  // namespace vorn
