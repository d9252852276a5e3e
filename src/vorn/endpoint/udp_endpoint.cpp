// The UDP IPv4 socket of the overlay, read in a coroutine on the given executor.
#include <boost/asio/ip/udp.hpp>

#include "common/errors.hpp"
#include "vorn/endpoint/endpoint.hpp"

namespace vorn {

namespace asio = boost::asio;
using asio::ip::udp;

struct UDPEndpoint::Impl {
  Impl(common::Executor executor) : socket(executor) {}
  udp::socket socket;
  std::uint16_t port = 0;
  std::string ip;
  bool open = false;
  Address bound;
  common::Logger logger = common::get_logger("UDPEndpoint");
};

namespace {

// Ports tried from the configured one upwards when it is taken.
constexpr int PORT_ATTEMPTS = 100;

udp::endpoint to_asio(const Address& address) {
  return udp::endpoint(asio::ip::address_v4(address.ip), address.port);
}

Address from_asio(const udp::endpoint& endpoint) {
  if (!endpoint.address().is_v4()) return {};
  return Address{endpoint.address().to_v4().to_uint(), endpoint.port()};
}

}  // namespace

UDPEndpoint::UDPEndpoint(common::Executor executor, std::uint16_t port, std::string ip)
    : impl_(std::make_shared<Impl>(std::move(executor))) {
  impl_->port = port;
  impl_->ip = std::move(ip);
}

UDPEndpoint::~UDPEndpoint() { close(); }

common::awaitable<bool> UDPEndpoint::open() {
  if (impl_->open) co_return true;
  boost::system::error_code error;
  auto address = asio::ip::make_address_v4(impl_->ip, error);
  if (error) {
    impl_->logger->error("Bad overlay address {}: {}", impl_->ip, error.message());
    co_return false;
  }
  impl_->socket.open(udp::v4(), error);
  if (!error) impl_->socket.set_option(asio::socket_base::receive_buffer_size(1 << 21), error);
  if (!error) impl_->socket.set_option(asio::socket_base::send_buffer_size(1 << 21), error);
  // A port taken by another program (or a second node on this machine) moves the node to the
  // next free port rather than leaving it without an overlay.
  std::uint32_t port = impl_->port;
  for (int attempt = 0; !error; ++attempt) {
    impl_->socket.bind(udp::endpoint(address, static_cast<std::uint16_t>(port)), error);
    if (error != asio::error::address_in_use || port == 0 || attempt + 1 >= PORT_ATTEMPTS || port >= 65535) break;
    impl_->logger->warn("Port {} is in use, trying {}", port, port + 1);
    ++port;
    error.clear();
  }
  if (error) {
    impl_->logger->error("Could not bind the overlay socket to {}:{}: {}", impl_->ip, port, error.message());
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
    co_return false;
  }
  impl_->bound = from_asio(impl_->socket.local_endpoint());
  impl_->open = true;
  impl_->logger->info("Listening at {}", impl_->bound.to_string());
  // The reader holds the shared state so a late completion after destruction stays safe.
  common::spawn_detached(
      impl_->socket.get_executor(),
      [](std::shared_ptr<Impl> impl, UDPEndpoint* self) -> common::awaitable<void> {
        std::vector<char> buffer(65536);
        udp::endpoint sender;
        while (impl->open) {
          boost::system::error_code read_error;
          const auto size = co_await impl->socket.async_receive_from(
              asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, read_error));
          if (!impl->open) break;
          if (read_error) {
            if (read_error == asio::error::operation_aborted) break;
            // ICMP errors from earlier sends surface here on Linux; they end nothing.
            continue;
          }
          try {
            self->notify_listeners(from_asio(sender), std::string_view(buffer.data(), size));
          } catch (...) {
            impl->logger->error("Error while handling a datagram from {}: {}", from_asio(sender).to_string(),
                                common::describe_exception(std::current_exception()));
          }
        }
      }(impl_, this),
      "UDP endpoint reader");
  co_return true;
}

void UDPEndpoint::close() {
  if (!impl_->open) return;
  impl_->open = false;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

bool UDPEndpoint::is_open() const { return impl_->open; }

Address UDPEndpoint::get_address() const { return impl_->bound; }

void UDPEndpoint::send(const Address& destination, std::string_view packet) {
  if (!impl_->open) return;
  boost::system::error_code error;
  // Datagrams are small; a synchronous send on a non-full socket returns at once.
  impl_->socket.send_to(asio::buffer(packet.data(), packet.size()), to_asio(destination), 0, error);
  if (error) {
    if (error == asio::error::would_block || error == asio::error::no_buffer_space) return;
    impl_->logger->debug("Dropping a datagram to {}: {}", destination.to_string(), error.message());
    return;
  }
  count_sent(packet.size());
}

}  // namespace vorn
