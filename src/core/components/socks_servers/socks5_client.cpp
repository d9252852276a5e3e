// SOCKS5 client: login with "no authentication", then UDP ASSOCIATE or CONNECT. Replies are
// read by their exact length, so a reply split over several TCP segments is still understood.
#include "core/components/socks_servers/socks5_client.hpp"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/logging.hpp"

namespace corvane {

using namespace socks5;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The client and the detached receive and watch coroutines share this state through a shared_ptr.
// The sockets and the callback therefore outlive the Socks5Client until those loops end, and the
// destructor closes the sockets so that the loops stop.
struct Socks5Client::State {
  State(common::Executor executor, tcp::endpoint proxy, Callback callback)
      : executor(executor),
        proxy(std::move(proxy)),
        callback(std::move(callback)),
        tcp_socket(executor),
        udp_socket(executor),
        logger(common::get_logger("Socks5Client")) {}

  common::Executor executor;
  tcp::endpoint proxy;
  Callback callback;
  tcp::socket tcp_socket;
  udp::socket udp_socket;
  bool logged_in = false;
  bool closed = false;
  // Set once release_tcp_socket() has handed the stream out; write() then refuses to run.
  bool released = false;
  bool associated = false;
  udp::endpoint relay;  // where datagrams for the proxy go
  // Set only after a successful CONNECT. It also serves as the source passed to the TCP callback.
  std::optional<SocksAddress> connected_to;
  // One negotiation at a time: concurrent callers wait for the first one's outcome.
  bool busy = false;
  common::AsyncEvent idle;
  common::Logger logger;

  // Idempotent. Closing the sockets makes pending asynchronous operations on them finish with an
  // error. Setting idle wakes every caller waiting for a negotiation slot, so each can see closed.
  void close() {
    if (closed) return;
    closed = true;
    associated = false;
    boost::system::error_code ignored;
    tcp_socket.close(ignored);
    udp_socket.close(ignored);
    idle.set();
  }
};

namespace {

// Raises Cancelled when the token fired, the error otherwise.
void check(const boost::system::error_code& ec, const common::CancelToken& token) {
  // The token is checked before the error code because a cancelled token closes the client. The
  // pending operation then fails with an error that is only a consequence of the cancellation.
  if (token.cancelled()) throw common::Cancelled();
  if (ec) throw boost::system::system_error(ec);
}

// Holds the client's negotiation slot for one operation.
class BusyGuard {
 public:
  // Holds the slot for the guard's lifetime. The destructor frees it and sets idle, so waiters
  // loop and re-check, whether the operation succeeded or threw.
  explicit BusyGuard(bool& busy, common::AsyncEvent& idle) : busy_(busy), idle_(idle) { busy_ = true; }
  ~BusyGuard() {
    busy_ = false;
    idle_.set();
  }

 private:
  bool& busy_;
  common::AsyncEvent& idle_;
};

// Closes the client unless the negotiation finished: a half-negotiated client is unusable.
template <typename State>
class CloseUnlessDone {
 public:
  explicit CloseUnlessDone(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~CloseUnlessDone() {
    if (!done_) state_->close();
  }
  void done() { done_ = true; }

 private:
  std::shared_ptr<State> state_;
  bool done_ = false;
};

// Offers "no authentication" only.
MethodRequest greeting_request() { return MethodRequest{SOCKS_VERSION, {SOCKS_AUTH_ANON}}; }

}  // namespace

Socks5Client::Socks5Client(common::Executor executor, tcp::endpoint proxy, Callback callback)
    : state_(std::make_shared<State>(std::move(executor), std::move(proxy), std::move(callback))) {}

Socks5Client::~Socks5Client() { state_->close(); }

void Socks5Client::close() { state_->close(); }

bool Socks5Client::connected() const { return state_->connected_to.has_value() && !state_->closed; }

bool Socks5Client::associated() const { return state_->associated && !state_->closed; }

common::awaitable<void> Socks5Client::login(const common::CancelToken& token) {
  auto state = state_;
  // logged_in is set only after a full successful exchange. A failed login closes the client
  // through the caller's CloseUnlessDone guard.
  if (state->logged_in) co_return;
  boost::system::error_code ec;
  co_await state->tcp_socket.async_connect(state->proxy, asio::redirect_error(asio::use_awaitable, ec));
  check(ec, token);
  // Built outside the co_await: GCC 12 cannot keep an initializer list alive across a suspension.
  const auto greeting = encode_method_request(greeting_request());
  co_await asio::async_write(state->tcp_socket, asio::buffer(greeting), asio::redirect_error(asio::use_awaitable, ec));
  check(ec, token);
  // The method reply is exactly a version byte and a method byte, so decode_method_reply never
  // sees incomplete input here.
  std::string raw(2, '\0');
  co_await asio::async_read(state->tcp_socket, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
  check(ec, token);
  const auto reply = decode_method_reply(raw);
  if (reply.value.version != SOCKS_VERSION || reply.value.method != SOCKS_AUTH_ANON)
    throw Socks5Error("Unsupported proxy server");
  state->logged_in = true;
}

common::awaitable<CommandReply> Socks5Client::command(const CommandRequest& request, const common::CancelToken& token) {
  auto state = state_;
  boost::system::error_code ec;
  const auto encoded = encode_command_request(request);
  co_await asio::async_write(state->tcp_socket, asio::buffer(encoded), asio::redirect_error(asio::use_awaitable, ec));
  check(ec, token);
  // Version, reply code, reserved byte and address type; then the rest of the address.
  std::string raw(4, '\0');
  co_await asio::async_read(state->tcp_socket, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
  check(ec, token);
  CommandReply reply;
  reply.version = static_cast<std::uint8_t>(raw[0]);
  reply.reply = static_cast<std::uint8_t>(raw[1]);
  if (reply.version != SOCKS_VERSION) throw Socks5Error("Unsupported proxy server");
  // On failure the rest of the reply, the bound address, is left unread and the returned bound
  // address stays default. Both callers throw on a non-success code, and that closes the
  // connection.
  if (reply.reply != REP_SUCCEEDED) co_return reply;
  std::size_t rest = 0;
  // Example: an IPv4 reply is 4 + 6 = 10 bytes. A domain reply for an 11-byte name is 4 + 1 length
  // byte + 11 + 2 port bytes = 18 bytes.
  switch (static_cast<std::uint8_t>(raw[3])) {
    case ADDRESS_TYPE_IPV4: rest = 4 + 2; break;
    case ADDRESS_TYPE_IPV6: rest = 16 + 2; break;
    case ADDRESS_TYPE_DOMAIN_NAME: {
      std::string length(1, '\0');
      co_await asio::async_read(state->tcp_socket, asio::buffer(length), asio::redirect_error(asio::use_awaitable, ec));
      check(ec, token);
      // The length byte is appended so that raw stays a complete reply for decode_command_reply.
      raw += length;
      rest = static_cast<std::uint8_t>(length[0]) + 2;
      break;
    }
    default: throw Socks5Error(fmt::format("Could not unpack address type {}", static_cast<int>(raw[3])));
  }
  std::string address(rest, '\0');
  co_await asio::async_read(state->tcp_socket, asio::buffer(address), asio::redirect_error(asio::use_awaitable, ec));
  check(ec, token);
  raw += address;
  const auto decoded = decode_command_reply(raw);
  // The reply still goes through the codec, so its address checks apply: a domain must be UTF-8,
  // and IPv6 is rejected. An IPv6 reply gets past the switch above but fails here with the codec's
  // message.
  if (!decoded.ok()) throw Socks5Error(decoded.error.empty() ? "Unsupported proxy server" : decoded.error);
  co_return decoded.value;
}

common::awaitable<void> Socks5Client::associate_udp(const common::CancelToken& token) {
  auto state = state_;
  // Waits until the running negotiation ends. idle is cleared before each wait so that an earlier
  // set() does not end the wait at once. The loop re-checks because another waiter may take the
  // slot first.
  while (state->busy && !state->closed) {
    state->idle.clear();
    co_await state->idle.wait(token);
  }
  if (state->connected_to)
    throw Socks5Error(fmt::format("Client already used for connecting to {}:{}", state->connected_to->host,
                                  state->connected_to->port));
  if (state->closed) throw Socks5Error("Client is closed");
  if (state->associated) co_return;
  BusyGuard guard(state->busy, state->idle);
  // Cancellation closes the client, which aborts whichever socket operation is pending. The
  // registration lasts as long as this coroutine runs.
  auto registration = token.on_cancel([state] { state->close(); });
  CloseUnlessDone close_on_failure(state);

  co_await login(token);
  // Opens a fresh UDP socket on loopback with an ephemeral port; its address is the one announced
  // in the request. Non-blocking mode lets sendto() return at once instead of blocking when the
  // socket cannot take a datagram.
  state->udp_socket.open(udp::v4());
  state->udp_socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  state->udp_socket.non_blocking(true);
  const auto local = state->udp_socket.local_endpoint();
  const CommandRequest request{SOCKS_VERSION, REQ_CMD_UDP_ASSOCIATE, 0, {local.address().to_string(), local.port()}};
  const auto reply = co_await command(request, token);
  if (reply.reply != REP_SUCCEEDED) throw Socks5Error("UDP associate failed");
  // A proxy that answers with an unspecified or named address relays on its own address.
  auto relay_address = state->proxy.address();
  if (is_ipv4_literal(reply.bound.host)) {
    const auto named = asio::ip::make_address_v4(reply.bound.host);
    if (!named.is_unspecified()) relay_address = named;
  }
  state->relay = udp::endpoint(relay_address, reply.bound.port);
  state->associated = true;
  // Marks success before spawning the loops, so the guard no longer closes the client when this
  // coroutine returns.
  close_on_failure.done();

  // Datagrams from the relay go to the callback.
  common::spawn_detached(state->executor, [](std::shared_ptr<State> state) -> common::awaitable<void> {
    std::array<char, 64 * 1024> datagram;
    while (!state->closed) {
      udp::endpoint source;
      boost::system::error_code ec;
      const auto received = co_await state->udp_socket.async_receive_from(
          asio::buffer(datagram), source, asio::redirect_error(asio::use_awaitable, ec));
      if (state->closed) break;
      if (ec) {
        // These errors can follow an ICMP error or an oversized datagram on a UDP socket. They end
        // only that one receive, not the loop.
        if (ec == asio::error::connection_refused || ec == asio::error::message_size) continue;
        break;
      }
      // Only datagrams from the exact relay endpoint are decoded, so another local socket cannot
      // inject replies.
      if (source != state->relay) {
        state->logger->debug("Ignoring datagram from {}:{}, not the relay", source.address().to_string(), source.port());
        continue;
      }
      const auto packet = decode_udp_packet(std::string_view(datagram.data(), received));
      if (!packet.ok()) {
        state->logger->warn("Error while decoding packet");
        continue;
      }
      if (state->callback) state->callback(packet.value.data, packet.value.destination);
    }
  }(state), "Socks5Client UDP receive");

  // The association lasts as long as the control connection: watch it.
  common::spawn_detached(state->executor, [](std::shared_ptr<State> state) -> common::awaitable<void> {
    std::array<char, 512> ignored;
    boost::system::error_code ec;
    // Reads and discards whatever the proxy sends on the control connection; only EOF or an error
    // matters.
    while (!ec && !state->closed)
      co_await state->tcp_socket.async_read_some(asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, ec));
    // When close() was called locally, the read error is expected and is not logged.
    if (!state->closed) {
      state->logger->warn("The SOCKS5 proxy closed the UDP association: {}", ec.message());
      state->close();
    }
  }(state), "Socks5Client association watch");
}

bool Socks5Client::sendto(std::string_view data, const SocksAddress& target) {
  auto& state = *state_;
  if (!state.associated || state.closed) throw Socks5Error("Not associated yet. First call associate_udp.");
  // Reserved 0 and fragment number 0: each datagram is sent whole.
  const auto datagram = encode_udp_packet(UdpPacket{0, 0, target, std::string(data)});
  boost::system::error_code ec;
  // A synchronous send on the non-blocking socket. A full buffer or an unreachable relay drops
  // this one datagram instead of throwing.
  state.udp_socket.send_to(asio::buffer(datagram), state.relay, 0, ec);
  if (ec) {
    state.logger->debug("Dropping datagram to {}: {}", target.to_string(), ec.message());
    return false;
  }
  return true;
}

common::awaitable<void> Socks5Client::connect_tcp(const SocksAddress& target, const common::CancelToken& token) {
  auto state = state_;
  while (state->busy && !state->closed) {
    state->idle.clear();
    co_await state->idle.wait(token);
  }
  if (state->associated) throw Socks5Error("Client already used for UDP communication");
  if (state->closed) throw Socks5Error("Client is closed");
  if (state->connected_to) co_return;
  BusyGuard guard(state->busy, state->idle);
  auto registration = token.on_cancel([state] { state->close(); });
  CloseUnlessDone close_on_failure(state);

  co_await login(token);
  const CommandRequest request{SOCKS_VERSION, REQ_CMD_CONNECT, 0, target};
  const auto reply = co_await command(request, token);
  if (reply.reply != REP_SUCCEEDED) throw Socks5Error("TCP connect failed");
  state->connected_to = target;
  close_on_failure.done();
  if (!state->callback) co_return;

  common::spawn_detached(state->executor, [](std::shared_ptr<State> state) -> common::awaitable<void> {
    std::array<char, 64 * 1024> chunk;
    while (!state->closed) {
      boost::system::error_code ec;
      const auto received =
          co_await state->tcp_socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (state->closed) break;
      if (ec) {
        // EOF or an error on the stream closes the client, so connected() turns false.
        state->close();
        break;
      }
      // Each chunk is copied into a new string for the callback. The reported source is always the
      // CONNECT target.
      state->callback(std::string(chunk.data(), received), *state->connected_to);
    }
  }(state), "Socks5Client TCP receive");
}

// data is taken by value, so the buffer lives in the coroutine frame across the write's
// suspension.
common::awaitable<void> Socks5Client::write(std::string data) {
  auto state = state_;
  if (!state->connected_to || state->closed || state->released)
    throw Socks5Error("Not connected yet. First call connect_tcp.");
  boost::system::error_code ec;
  co_await asio::async_write(state->tcp_socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw boost::system::system_error(ec);
}

tcp::socket Socks5Client::release_tcp_socket() {
  auto& state = *state_;
  if (!state.connected_to || state.closed) throw Socks5Error("Not connected yet. First call connect_tcp.");
  if (state.callback) throw Socks5Error("The CONNECT stream is read by the client");
  // After the move, tcp_socket no longer holds the connection. The close() that follows marks the
  // client closed and shuts the UDP socket without touching the stream that was handed out.
  auto socket = std::move(state.tcp_socket);
  state.released = true;
  state.close();
  return socket;
}

}  // namespace corvane
