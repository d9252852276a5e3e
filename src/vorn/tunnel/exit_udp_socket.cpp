// Exit sockets over Boost.Asio UDP, and name resolution for exits.
#include "vorn/tunnel/exit_udp_socket.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstring>

#include "common/datagram_batch.hpp"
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
  // Datagrams sent while a received batch is handled leave together at its end.
  common::DatagramBatchWriter outgoing;
  bool flush_pending = false;
  common::Logger logger = common::get_logger("ExitUdpSocket");

  // False when a datagram was dropped.
  bool flush() {
    if (outgoing.empty()) return true;
    const auto result = outgoing.flush(socket.native_handle());
    if (result.dropped > 0) {
      logger->debug("Exit dropped {} datagrams: {}", result.dropped, std::strerror(result.first_error));
    }
    return result.dropped == 0;
  }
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
        common::DatagramBatchReader reader;
        int batches = 0;
        while (impl->open) {
          boost::system::error_code wait_error;
          const int received = co_await reader.receive_next(impl->socket, wait_error);
          if (received == 0) {
            if (wait_error == asio::error::operation_aborted) break;
            continue;
          }
          {
            // The cells this batch makes the node send leave together.
            common::DatagramSendBatch batch;
            for (int index = 0; index < received && impl->open; ++index) {
              const auto ip = reader.source_ip(index);
              if (ip == 0) continue;
              try {
                impl->receiver(Address{ip, reader.source_port(index)}, reader.data(index));
              } catch (...) {
                impl->logger->error("Error while handling an exit datagram: {}",
                                    common::describe_exception(std::current_exception()));
              }
            }
          }
          // A steady stream must not keep the loop's other work waiting.
          if (++batches % 4 == 0) co_await asio::post(impl->socket.get_executor(), asio::use_awaitable);
        }
      }(impl_),
      "exit socket reader");
  return true;
}

bool ExitUdpSocket::send(const Address& destination, std::string_view data) {
  if (!impl_->open) return false;
  if (impl_->outgoing.full()) impl_->flush();
  impl_->outgoing.add(destination.ip, destination.port, data);
  if (!common::DatagramSendBatch::active()) return impl_->flush();
  if (!impl_->flush_pending) {
    impl_->flush_pending = true;
    common::DatagramSendBatch::at_end([impl = impl_] {
      impl->flush_pending = false;
      if (impl->open) impl->flush();
    });
  }
  return true;
}

void ExitUdpSocket::close() {
  if (!impl_->open) return;
  impl_->flush();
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
