// The UDP IPv4 socket of the overlay, read in a coroutine on the given executor.
#include <boost/asio/ip/udp.hpp>

#include <cerrno>
#include <cstring>

#include "common/datagram_batch.hpp"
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
  // Datagrams sent while a received batch is handled leave together at its end.
  common::DatagramBatchWriter outgoing;
  bool flush_pending = false;
  // The reader is handing out a batch: every send (from its handlers or from what they
  // resume) waits in `outgoing`, in order, until the batch is done.
  bool holding = false;
  common::Logger logger = common::get_logger("UDPEndpoint");

  // Sends what is queued; returns the payload bytes the socket took.
  std::size_t flush() {
    if (outgoing.empty()) return 0;
    const auto result = outgoing.flush(socket.native_handle());
    if (result.dropped > 0) {
      logger->debug("Dropped {} outgoing datagrams: {}", result.dropped, std::strerror(result.first_error));
    }
    return result.bytes;
  }
};

namespace {

// Ports tried from the configured one upwards when it is taken.
constexpr int PORT_ATTEMPTS = 100;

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
        common::DatagramBatchReader reader;
        while (impl->open) {
          boost::system::error_code wait_error;
          const int received = co_await reader.receive_next(impl->socket, wait_error);
          if (received == 0) {
            if (wait_error == asio::error::operation_aborted) break;
            continue;
          }
          impl->holding = true;
          for (int index = 0; index < received && impl->open; ++index) {
            // Each datagram in a turn of its own, as one receive per datagram had it: what
            // its handling resumes (a lookup awaiting this answer) runs before the next one is
            // handled. What they send is held and leaves, in order, with one system call once
            // the batch is done: a relay forwards sixteen cells at once.
            if (index > 0) co_await asio::post(impl->socket.get_executor(), asio::use_awaitable);
            if (!impl->open) break;
            const Address source{reader.source_ip(index), reader.source_port(index)};
            // Datagrams to the exits' and the SOCKS5 relays' sockets that this one causes
            // leave together too.
            common::DatagramSendBatch batch;
            try {
              self->notify_listeners(source, reader.data(index));
            } catch (...) {
              impl->logger->error("Error while handling a datagram from {}: {}", source.to_string(),
                                  common::describe_exception(std::current_exception()));
            }
          }
          impl->holding = false;
          if (impl->open) self->count_sent(impl->flush());
          // A steady stream must not keep the loop's other work waiting.
          co_await asio::post(impl->socket.get_executor(), asio::use_awaitable);
        }
      }(impl_, this),
      "UDP endpoint reader");
  co_return true;
}

void UDPEndpoint::close() {
  if (!impl_->open) return;
  // What was sent before closing (the destroy cells of a shutdown, say) still leaves.
  count_sent(impl_->flush());
  impl_->open = false;
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

bool UDPEndpoint::is_open() const { return impl_->open; }

Address UDPEndpoint::get_address() const { return impl_->bound; }

void UDPEndpoint::send(const Address& destination, std::string_view packet) {
  if (!impl_->open) return;
  if (impl_->outgoing.full()) count_sent(impl_->flush());
  impl_->outgoing.add(destination.ip, destination.port, packet);
  if (impl_->holding) return;  // the reader sends it when its batch is done
  if (!common::DatagramSendBatch::active()) {
    count_sent(impl_->flush());
    return;
  }
  if (impl_->flush_pending) return;
  impl_->flush_pending = true;
  common::DatagramSendBatch::at_end([impl = impl_, this] {
    impl->flush_pending = false;
    if (impl->open) count_sent(impl->flush());
  });
}

}  // namespace vorn
