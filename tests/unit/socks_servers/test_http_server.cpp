/*
 * Runs a small HTTP/1.1 server on a loopback port the system picks, optionally over TLS. The
 * constructor spawns serve, which accepts connections until stopped and spawns one detached
 * session per socket; each session reads the request head and body, records the request in the
 * shared State, and writes whatever the handler returns. The server and every coroutine hold State
 * by shared_ptr, so it lives until the last of them ends. The destructor sets stopped and closes
 * the acceptor and any live sockets so the pending coroutines finish.
 */
#include "test_http_server.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "common/async.hpp"

namespace socks_test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TestHttpServer::State {
  State(asio::io_context& loop, Handler handler, asio::ssl::context* tls)
      : acceptor(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), handler(std::move(handler)), tls(tls) {}
  tcp::acceptor acceptor;
  Handler handler;
  asio::ssl::context* tls;
  std::vector<Request> requests;
  // Weak pointers let the destructor close open sockets without keeping finished ones alive.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  bool stopped = false;
};

namespace {

template <typename Stream>
common::awaitable<void> answer(std::shared_ptr<TestHttpServer::State> state, Stream& stream) {
  std::string buffer;
  boost::system::error_code ec;
  // header_end counts up to and including the blank line, so buffer may already hold the first
  // body bytes read with it.
  const auto header_end = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  TestHttpServer::Request request;
  const auto head = buffer.substr(0, header_end);
  buffer.erase(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const auto request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  request.method = request_line.substr(0, first_space);
  // For "GET /a HTTP/1.1" the target is the text between the first and last space, "/a".
  request.target = request_line.substr(first_space + 1, request_line.rfind(' ') - first_space - 1);
  // For the head "GET / HTTP/1.1\r\nHost: x\r\n\r\n" the loop yields "Host: x" and then an empty
  // line, and stops once line_end reaches the final CRLF.
  while (line_end + 2 < head.size()) {
    const auto next = head.find("\r\n", line_end + 2);
    const auto line = head.substr(line_end + 2, next - line_end - 2);
    line_end = next;
    const auto colon = line.find(':');
    // The empty line before the end and any line without a colon are skipped.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are lower-cased so the "content-length" lookup ignores case; a repeated name keeps its
    // last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Spaces after the colon are dropped from the value.
    request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
    const auto wanted = std::stoul(length->second);
    // Only the missing bytes are read; Content-Length 10 with 4 bytes buffered reads 6 more.
    if (buffer.size() < wanted) {
      std::string rest(wanted - buffer.size(), '\0');
      co_await asio::async_read(stream, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer += rest;
    }
    // Bytes beyond Content-Length are dropped; without that header the body stays empty.
    request.body = buffer.substr(0, wanted);
  }
  state->requests.push_back(request);
  const auto reply = state->handler(request);
  // With no reply, the session reads and discards input until an error, such as the client closing
  // or the destructor closing the socket.
  if (!reply) {
    // Hold the connection until the client or the server gives up.
    std::array<char, 256> ignored;
    while (!ec) co_await stream.async_read_some(asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // A write error is ignored; the session closes the socket afterwards either way.
  co_await asio::async_write(stream, asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
}

common::awaitable<void> serve(std::shared_ptr<TestHttpServer::State> state) {
  while (!state->stopped) {
    boost::system::error_code ec;
    auto accepted = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Shared ownership lets the session own the socket while State keeps only a weak reference for
    // the destructor.
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    // Closing the acceptor in the destructor makes the pending accept fail, which ends this loop.
    if (ec || state->stopped) co_return;
    state->sockets.push_back(socket);
    common::spawn_detached(state->acceptor.get_executor(), [](std::shared_ptr<TestHttpServer::State> state,
                                                              std::shared_ptr<tcp::socket> socket) -> common::awaitable<void> {
      boost::system::error_code ignored;
      if (state->tls) {
        // The TLS stream wraps a reference to the socket, so shutdown and close below still act on
        // the plain socket.
        asio::ssl::stream<tcp::socket&> stream(*socket, *state->tls);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await answer(state, stream);
      } else {
        co_await answer(state, *socket);
      }
      // Errors are ignored because the destructor may already have closed the socket.
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }(state, socket), "test HTTP session");
  }
}

}  // namespace

TestHttpServer::TestHttpServer(asio::io_context& loop, Handler handler, asio::ssl::context* tls)
    : state_(std::make_shared<State>(loop, std::move(handler), tls)) {
  common::spawn_detached(loop.get_executor(), serve(state_), "test HTTP server");
}

TestHttpServer::~TestHttpServer() {
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  // Sockets of finished sessions are already freed, so lock fails and they are skipped.
  for (auto& weak : state_->sockets)
    if (auto socket = weak.lock()) socket->close(ignored);
}

// local_endpoint throws once the acceptor is closed, so this works only while the server lives.
int TestHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

const std::vector<TestHttpServer::Request>& TestHttpServer::requests() const { return state_->requests; }

std::string http_answer(int status, const std::string& reason, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  // Content-Length comes from body and Connection: close is always written; extra headers are
  // appended after these, not in place of them.
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", status, reason, body.size());
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  return out + "\r\n" + body;
}

}  // namespace socks_test
