// The UDP relay of a SOCKS5 connection: datagrams from the local client go to the output
// stream; nothing from outside the loopback interface is taken.
#include "core/components/socks_servers/socks5_udp_connection.hpp"

#include <unistd.h>

#include <cstring>

#include "core/components/socks_servers/local_socket_owner.hpp"
#include "core/components/socks_servers/socks5_connection.hpp"
#include "core/components/socks_servers/socks5_output_stream.hpp"
#include "core/components/socks_servers/socks5_server.hpp"

namespace corvane {

using namespace socks5;
namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr int RELAY_SOCKET_BUFFER_SIZE = 4 * 1024 * 1024;
}  // namespace

SocksUDPConnection::SocksUDPConnection(Socks5Connection& connection, const SocksAddress& requested)
    : connection_(&connection),
      socket_(connection.executor()),
      logger_(common::get_logger("SocksUDPConnection")) {
  // Only an IPv4 literal names an address; a host name says nothing usable about the source.
  if (is_ipv4_literal(requested.host)) remote_address_ = asio::ip::make_address_v4(requested.host);
  remote_port_ = requested.port;
}

SocksUDPConnection::~SocksUDPConnection() = default;

void SocksUDPConnection::open() {
  socket_.open(udp::v4());
  socket_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The engine's uTP streams through this relay at loopback speed: with the default queues its
  // bursts overflow, and each lost datagram halves uTP's window. Best effort: the system caps
  // the sizes.
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(RELAY_SOCKET_BUFFER_SIZE), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(RELAY_SOCKET_BUFFER_SIZE), ignored);
  // Sends must never stall the loop: a datagram the socket cannot take now is dropped.
  socket_.non_blocking(true);
  listen_port_ = socket_.local_endpoint().port();
  common::spawn_detached(socket_.get_executor(), receive_loop(), "SocksUDPConnection receive");
}

void SocksUDPConnection::close() {
  if (closed_) return;
  flush();
  closed_ = true;
  connection_ = nullptr;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::optional<udp::endpoint> SocksUDPConnection::remote_udp_address() const {
  if (remote_address_.is_unspecified() || remote_port_ == 0) return std::nullopt;
  return udp::endpoint(remote_address_, remote_port_);
}

bool SocksUDPConnection::send_datagram(std::string_view data) {
  const auto destination = remote_udp_address();
  if (!destination) {
    logger_->error("cannot send data, no clue where to send it to");
    return false;
  }
  if (closed_) return false;
  if (outgoing_.full()) flush();
  outgoing_.add(destination->address().to_v4().to_uint(), destination->port(), data);
  if (!common::DatagramSendBatch::active()) return flush();
  if (!flush_pending_) {
    flush_pending_ = true;
    common::DatagramSendBatch::at_end([self = shared_from_this()] {
      self->flush_pending_ = false;
      self->flush();
    });
  }
  return true;
}

bool SocksUDPConnection::flush() {
  if (closed_ || outgoing_.empty()) return !closed_;
  const auto result = outgoing_.flush(socket_.native_handle());
  if (result.dropped > 0) {
    logger_->debug("Dropped {} datagrams to the client: {}", result.dropped, std::strerror(result.first_error));
  }
  return result.dropped == 0;
}

common::awaitable<void> SocksUDPConnection::receive_loop() {
  auto self = shared_from_this();
  common::DatagramBatchReader reader;
  int batches = 0;
  while (!closed_) {
    boost::system::error_code ec;
    const int received = co_await reader.receive_next(socket_, ec);
    if (received == 0) {
      if (!closed_ && ec != asio::error::operation_aborted) logger_->warn("UDP relay stopped receiving: {}", ec.message());
      break;
    }
    {
      // What the batch makes the core send (cells into circuits) leaves together.
      common::DatagramSendBatch batch;
      for (int index = 0; index < received && !closed_; ++index) {
        const udp::endpoint source(asio::ip::address_v4(reader.source_ip(index)), reader.source_port(index));
        datagram_received(reader.data(index), source);
      }
    }
    // A steady stream must not keep the loop's other work waiting.
    if (++batches % 4 == 0) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
  }
}

void SocksUDPConnection::set_remote_udp_address(const udp::endpoint& address) {
  if (!address.address().is_v4()) return;
  remote_address_ = address.address().to_v4();
  remote_port_ = address.port();
}

bool SocksUDPConnection::accept_source(const udp::endpoint& source) {
  if (!source.address().is_v4() || !source.address().is_loopback()) {
    logger_->debug("Ignoring data from {}:{}, not from the loopback interface", source.address().to_string(),
                   source.port());
    return false;
  }
  const auto address = source.address().to_v4();
  const bool address_matches = remote_address_.is_unspecified() || remote_address_ == address;
  const bool port_matches = remote_port_ == 0 || remote_port_ == source.port();
  if (!address_matches || !port_matches) {
    logger_->debug("Ignoring data from {}:{}, is not {}:{}", address.to_string(), source.port(),
                   remote_address_.to_string(), remote_port_);
    return false;
  }
  if (remote_address_.is_unspecified() || remote_port_ == 0) {
    // The first datagram names the client: it must come from a socket of the user the core
    // runs as, or another local user could take the relay over.
    const auto owner = udp_peer_owner(source);
    if (!owner || *owner != ::geteuid()) {
      if (refusals_.allow(logger_)) {
        logger_->warn("Ignoring data from {}:{}, a socket of another user", address.to_string(), source.port());
      }
      return false;
    }
  }
  remote_address_ = address;
  remote_port_ = source.port();
  return true;
}

void SocksUDPConnection::datagram_received(std::string_view data, const udp::endpoint& source) {
  if (!accept_source(source)) return;
  const auto packet = decode_udp_packet(data);
  if (!packet.ok()) {
    logger_->warn("Cannot serialize UDP packet");
    return;
  }
  if (packet.value.fragment != 0 || packet.value.destination.host.empty()) {
    logger_->debug("No support for fragmented data or without destination host, dropping");
    return;
  }
  auto* server = connection_ ? connection_->server() : nullptr;
  auto* output = server ? server->output_stream() : nullptr;
  if (!output) {
    logger_->debug("No output stream, dropping {} bytes to {}", packet.value.data.size(),
                   packet.value.destination.to_string());
    return;
  }
  output->on_socks5_udp_data(*this, packet.value);
}

}  // namespace corvane
