// The server side of one SOCKS5 client: negotiation, commands, and the hand-over of CONNECT
// bytes to the output stream.
#include "core/components/socks_servers/socks5_connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <boost/asio/write.hpp>

#include "core/components/socks_servers/socks5_output_stream.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/components/socks_servers/socks5_udp_connection.hpp"

namespace corvane {

using namespace socks5;
namespace asio = boost::asio;

namespace {

// BIND and CONNECT are answered with this address: the servers never open a listener or an
// outside connection themselves.
const SocksAddress FAKE_BOUND_ADDRESS{"127.0.0.1", 1081};
// The address carried by refusal replies, where no bound address exists.
const SocksAddress UNSPECIFIED_ADDRESS{"0.0.0.0", 0};

// Ids start at 1 and come from one counter shared by every server in the process. The atomic
// post-increment keeps them distinct even when connections are made on several threads.
std::uint64_t next_connection_id() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

}  // namespace

// "UNKNOWN" is returned only for a value outside the enumerators, such as one cast from an
// integer.
std::string_view Socks5Connection::state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::BEFORE_METHOD_REQUEST: return "BEFORE_METHOD_REQUEST";
    case ConnectionState::METHOD_REQUESTED: return "METHOD_REQUESTED";
    case ConnectionState::CONNECTED: return "CONNECTED";
    case ConnectionState::PROXY_REQUEST_RECEIVED: return "PROXY_REQUEST_RECEIVED";
    case ConnectionState::PROXY_REQUEST_ACCEPTED: return "PROXY_REQUEST_ACCEPTED";
  }
  return "UNKNOWN";
}

Socks5Connection::Socks5Connection(Socks5Server& server, asio::ip::tcp::socket socket)
    : server_(&server),
      id_(next_connection_id()),
      socket_(std::move(socket)),
      logger_(common::get_logger("Socks5Connection")) {}

// Closes the UDP relay so that its listener does not outlive the connection that owns it.
Socks5Connection::~Socks5Connection() {
  if (udp_connection_) udp_connection_->close();
}

// Returns nothing instead of throwing when the socket has no peer, as after close() has shut it.
std::optional<asio::ip::tcp::endpoint> Socks5Connection::remote_endpoint() const {
  boost::system::error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

// `self` keeps the connection alive for the whole loop. The cancel registration closes the
// connection, which makes the pending read fail and ends the loop. A read error, including end of
// stream, also ends it.
common::awaitable<void> Socks5Connection::serve(common::CancelToken token) {
  auto self = shared_from_this();
  auto registration = token.on_cancel([self] { self->close("stopping"); });
  std::array<char, 64 * 1024> chunk;
  while (!closed_) {
    boost::system::error_code ec;
    const auto received =
        co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Checking closed_ after the read drops bytes that arrived while the connection was being
    // closed.
    if (ec || closed_) break;
    co_await data_received(std::string_view(chunk.data(), received));
  }
  // Only a loop ended by the peer or by a read error logs this; close() has already logged its own
  // reason.
  if (!closed_) logger_->debug("Client closed the connection");
  // A server removes and closes the connection; once detached from its server, the connection
  // closes itself.
  if (server_) server_->connection_lost(*this);
  else close("connection lost");
}

// Bytes collect in buffer_, so a message split over several reads is decoded once it is whole.
// Steps run until the buffer is empty, the connection closes, or a step needs more bytes. For
// example, a method request and a command request that arrive in one chunk are both handled by one
// call.
common::awaitable<void> Socks5Connection::data_received(std::string_view data) {
  buffer_.append(data);
  while (!buffer_.empty() && !closed_) {
    const bool progressed = co_await process_buffer();
    if (!progressed) break;
  }
}

// Negotiation and command steps consume only their own message. Any later state empties the whole
// buffer, by forwarding it after CONNECT or by discarding it, so those steps always report
// progress.
common::awaitable<bool> Socks5Connection::process_buffer() {
  if (state_ == ConnectionState::BEFORE_METHOD_REQUEST) {
    const bool progressed = co_await on_method_request();
    co_return progressed;
  }
  if (state_ == ConnectionState::CONNECTED) {
    const bool progressed = co_await on_command_request();
    co_return progressed;
  }
  if (connect_to_) {
    std::string data = std::move(buffer_);
    // A moved-from string is valid but unspecified; the clear keeps data_received from forwarding
    // the same bytes again.
    buffer_.clear();
    auto* output = server_ ? server_->output_stream() : nullptr;
    if (output) {
      output->on_socks5_tcp_data(*this, *connect_to_, std::move(data));
    } else {
      logger_->debug("No output stream, dropping {} bytes to {}", data.size(), connect_to_->to_string());
    }
  } else {
    // Reached after BIND or UDP ASSOCIATE, where TCP bytes that follow the command have no
    // destination.
    logger_->error("Throwing away buffer, not in CONNECTED or BEFORE_METHOD_REQUEST state");
    buffer_.clear();
  }
  co_return true;
}

common::awaitable<bool> Socks5Connection::on_method_request() {
  const auto request = decode_method_request(buffer_);
  if (request.incomplete()) co_return false;
  const auto& methods = request.value.methods;
  const bool offers_anonymous = std::find(methods.begin(), methods.end(), SOCKS_AUTH_ANON) != methods.end();
  // A wrong version and a method list without "no authentication" are both refused. For example, a
  // client that offers only method 1 gets reply 0xFF and is closed.
  if (request.value.version != SOCKS_VERSION || !offers_anonymous) {
    logger_->error("Client has sent INVALID METHOD REQUEST");
    buffer_.clear();
    // A version-5 client learns why before the connection goes (RFC 1928: no acceptable method).
    if (request.value.version == SOCKS_VERSION) {
      auto refusal = encode_method_reply(MethodReply{SOCKS_VERSION, SOCKS_AUTH_NO_ACCEPTABLE});
      co_await write(std::move(refusal));
    }
    close("invalid method request");
    co_return false;
  }
  // Only this request's bytes are removed; a command request that followed in the same chunk is
  // left for the next step.
  buffer_.erase(0, request.consumed);
  auto accepted = encode_method_reply(MethodReply{SOCKS_VERSION, SOCKS_AUTH_ANON});
  co_await write(std::move(accepted));
  // The state changes only after the reply is written; the next step then reads the buffer as a
  // command request.
  state_ = ConnectionState::CONNECTED;
  co_return true;
}

// Every outcome except incomplete input returns true, so data_received goes on. A refused command
// leaves the state at CONNECTED, so the client may send another command on the same connection.
common::awaitable<bool> Socks5Connection::on_command_request() {
  const auto request = decode_command_request(buffer_);
  if (request.incomplete()) co_return false;
  if (request.failed()) {
    // The request's length is unknown past an undecodable address: drop what was received.
    buffer_.clear();
    // IPv6 and unknown address types get reply 8; any other undecodable request gets reply 7.
    if (request.failure == DecodeFailure::address_type_not_supported) {
      logger_->error("DENYING SOCKS5 request, reason: {}", request.error);
      co_await send_reply(REP_ADDRESS_TYPE_NOT_SUPPORTED, UNSPECIFIED_ADDRESS);
    } else {
      logger_->error("Exception thrown, returning unsupported command response");
      logger_->debug("Undecodable command request: {}", request.error);
      co_await send_reply(REP_COMMAND_NOT_SUPPORTED, UNSPECIFIED_ADDRESS);
    }
    co_return true;
  }
  buffer_.erase(0, request.consumed);
  state_ = ConnectionState::PROXY_REQUEST_RECEIVED;
  const auto& command = request.value;
  if (command.version != SOCKS_VERSION) {
    logger_->error("Exception thrown, returning unsupported command response");
    logger_->debug("Command request of SOCKS version {}", command.version);
    state_ = ConnectionState::CONNECTED;
    co_await send_reply(REP_COMMAND_NOT_SUPPORTED, UNSPECIFIED_ADDRESS);
    co_return true;
  }
  bool failed = false;
  try {
    switch (command.command) {
      case REQ_CMD_UDP_ASSOCIATE:
        co_await on_udp_associate(command);
        break;
      case REQ_CMD_BIND:
        // Nothing listens behind the bound address. The new state makes process_buffer discard any
        // later bytes.
        co_await send_reply(REP_SUCCEEDED, FAKE_BOUND_ADDRESS);
        state_ = ConnectionState::PROXY_REQUEST_ACCEPTED;
        break;
      case REQ_CMD_CONNECT:
        logger_->info("Accepting TCP CONNECT request to {}:{}", command.destination.host, command.destination.port);
        // process_buffer forwards later bytes because connect_to_ is set, even though the state
        // stays PROXY_REQUEST_RECEIVED.
        connect_to_ = command.destination;
        co_await send_reply(REP_SUCCEEDED, FAKE_BOUND_ADDRESS);
        break;
      default:
        state_ = ConnectionState::CONNECTED;
        logger_->error("DENYING SOCKS5 request, reason: CMD not recognized");
        co_await send_reply(REP_COMMAND_NOT_SUPPORTED, UNSPECIFIED_ADDRESS);
        break;
    }
  } catch (const std::exception& error) {
    logger_->error("Exception thrown, returning unsupported command response");
    logger_->debug("Handling the command failed: {}", error.what());
    failed = true;
  }
  // The failure reply is sent outside the handler: a coroutine cannot wait inside a catch block.
  if (failed) {
    // Undoes what a failed handler left behind, such as a relay opened before local_endpoint
    // threw, so the refusal leaves the connection as it was before the command.
    if (udp_connection_) {
      udp_connection_->close();
      udp_connection_.reset();
    }
    connect_to_.reset();
    state_ = ConnectionState::CONNECTED;
    co_await send_reply(REP_COMMAND_NOT_SUPPORTED, UNSPECIFIED_ADDRESS);
  }
  co_return true;
}

common::awaitable<void> Socks5Connection::on_udp_associate(const CommandRequest& request) {
  auto relay = std::make_shared<SocksUDPConnection>(*this, request.destination);
  relay->open();
  udp_connection_ = relay;
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (ec) throw boost::system::system_error(ec);
  const SocksAddress bound{local.address().to_string(), static_cast<std::uint16_t>(relay->get_listen_port())};
  logger_->debug("Opened UDP relay on port {} for {}", relay->get_listen_port(), request.destination.to_string());
  co_await send_reply(REP_SUCCEEDED, bound);
}

common::awaitable<void> Socks5Connection::send_reply(std::uint8_t reply, const SocksAddress& bound) {
  // Arguments of a co_await are built as named locals first: GCC 12 may destroy a non-trivial
  // temporary of a co_await expression twice.
  auto encoded = encode_command_reply(CommandReply{SOCKS_VERSION, reply, 0, bound});
  co_await write(std::move(encoded));
}

// `self` keeps the connection alive while a write is pending, and `data` lives in this frame until
// async_write completes. Each waiter checks writing_ again because several can wake on one set();
// only the first to resume takes the turn.
common::awaitable<bool> Socks5Connection::write(std::string data) {
  auto self = shared_from_this();
  // One write at a time, in call order: the replies and the output stream's answers share it.
  while (writing_ && !closed_) {
    // Clearing before waiting makes this wait for the next completion, not for one signalled
    // earlier.
    write_done_.clear();
    co_await write_done_.wait();
  }
  // close() sets write_done_, so waiters wake here and give up instead of writing to a closed
  // socket.
  if (closed_) co_return false;
  writing_ = true;
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  writing_ = false;
  write_done_.set();
  if (ec) {
    logger_->debug("Write to SOCKS5 client failed: {}", ec.message());
    co_return false;
  }
  co_return true;
}

// Only the first call acts. The output stream is told first, while the relay and socket still
// exist. Shutdown and close errors are ignored because the peer may already be gone. The final
// set() releases writes waiting for their turn.
void Socks5Connection::close(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  logger_->info("Closing session, reason {}", reason);
  if (auto* output = server_ ? server_->output_stream() : nullptr) output->on_socks5_connection_closed(*this);
  if (udp_connection_) udp_connection_->close();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  write_done_.set();
}

}  // namespace corvane
