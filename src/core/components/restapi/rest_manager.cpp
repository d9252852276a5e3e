/*
 * Runs the HTTP and HTTPS listeners for the endpoint tree with Boost.Beast. start flattens the
 * tree into routes, opens the listeners and spawns accept loops. Each connection coroutine reads
 * requests in serve and passes them through process: loopback host check on plain HTTP, API key,
 * docs pages, route match, then the handler, with errors turned into 500 replies. It then writes
 * the reply, while a streaming route takes over the connection through BeastStreamResponse until
 * it ends. Every connection is tracked so stop can close idle ones, wait for busy ones up to the
 * shutdown time-out, then close the rest. The shared alive flag lets coroutines that outlive Impl
 * return without touching it.
 */
#include "core/components/restapi/rest_manager.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "common/errors.hpp"
#include "common/exception_trace.hpp"
#include "core/components/restapi/rest_docs.hpp"
#include "core/components/restapi/rest_endpoint.hpp"
#include "core/config/corvane_config.hpp"
#include "core/exception_handler.hpp"
#include "core/utilities/slow_coro_detection.hpp"
#include "core/utilities/network_utils.hpp"
#include "core/utilities/process_manager.hpp"
#include "core/utilities/uri.hpp"
#include "core/version.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// How long a keep-alive connection may wait for its next request.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(300);
// How long writing one reply may take.
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);

// Paths that need no API key.
bool is_public_path(std::string_view path) {
  // A plain prefix test, so "/static/app.js" and "/docs/swagger.json" need no key.
  return path.starts_with("/docs") || path.starts_with("/static") || path.starts_with("/debug-ui");
}

bool keys_equal(const std::string& presented, const std::string& expected) {
  // Constant time for keys of the expected length; other lengths cannot match anyway.
  return presented.size() == expected.size() && CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// Splits the Cookie header on ';', trims leading spaces and returns the value of the first item
// whose name matches exactly. Example: "a=1; api_key=k" gives "k"; items without '=' are skipped.
std::optional<std::string> cookie_value(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    auto end = cookies.find(';');
    auto item = cookies.substr(0, end);
    cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto equals = item.find('=');
    if (equals != std::string_view::npos && item.substr(0, equals) == name) return std::string(item.substr(equals + 1));
  }
  return std::nullopt;
}

// A web page must not reach the API through DNS rebinding: the plain listener answers only
// requests addressed to a loopback name.
bool is_loopback_host(std::string_view host) {
  if (host.empty()) return true;  // HTTP/1.0 clients send none; browsers always do
  // Bracketed IPv6: only "[::1]" passes, and any port after ']' is ignored.
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    return close != std::string_view::npos && host.substr(1, close - 1) == "::1";
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(lower, ec);
  return !ec && address.is_loopback();
}

// The body of errors the server answers itself: {"error": {"handled": true, "message": ...}}.
json handled_error(const std::string& message) { return {{"error", {{"handled", true}, {"message", message}}}}; }

// route points into an endpoint's routes vector, so it stays valid only while that vector is not
// changed.
struct CompiledRoute {
  std::string method;
  std::string pattern;                // full path pattern
  std::vector<std::string> segments;  // "{name}" captures one segment
  const RESTEndpoint::Route* route;
};

// Skips the leading '/', splits on '/', and drops one trailing empty segment. Example:
// "/downloads/abc/" gives ["downloads","abc"], "/a//b" gives ["a","","b"], "/" gives one empty
// segment and "" gives none.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    segments.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!segments.empty() && segments.back().empty() && segments.size() > 1) segments.pop_back();  // trailing slash
  return segments;
}

// The segment counts must agree. A "{name}" segment captures any non-empty segment and the others
// must be equal; "{}" is treated as a literal because it is too short. captures is written only on
// success.
bool match(const CompiledRoute& route, const std::vector<std::string>& segments, std::map<std::string, std::string>& captures) {
  if (route.segments.size() != segments.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& expected = route.segments[i];
    if (expected.size() > 2 && expected.front() == '{' && expected.back() == '}') {
      if (segments[i].empty()) return false;
      found[expected.substr(1, expected.size() - 2)] = segments[i];
    } else if (expected != segments[i]) {
      return false;
    }
  }
  captures = std::move(found);
  return true;
}

// Depth first, with an endpoint's own routes before its children's, so process tries them in that
// order and the first match wins. Prefixes concatenate: the events route "" under "/events"
// becomes "/events", and an empty full pattern becomes "/".
void collect_routes(const RESTEndpoint& endpoint, const std::string& prefix, std::vector<CompiledRoute>& out) {
  for (const auto& route : endpoint.routes()) {
    std::string full = prefix + route.pattern;
    if (full.empty()) full = "/";
    out.push_back(CompiledRoute{route.method, full, split_path(full), &route});
  }
  for (const auto& [child_prefix, child] : endpoint.children()) collect_routes(*child, prefix + child_prefix, out);
}

// Decodes the path before the '?'. The query is split on '&', empty items are skipped, and an item
// without '=' gets an empty value. Header names are lowered, and a repeated header keeps its last
// value.
RESTRequest to_rest_request(const http::request<http::string_body>& message) {
  RESTRequest request;
  request.method = std::string(message.method_string());
  const std::string_view target(message.target().data(), message.target().size());
  const auto question = target.find('?');
  request.path = percent_decode(target.substr(0, question));
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      auto item = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (item.empty()) continue;
      auto equals = item.find('=');
      request.query.emplace_back(percent_decode(item.substr(0, equals), true),
                                 equals == std::string_view::npos ? "" : percent_decode(item.substr(equals + 1), true));
    }
  }
  for (const auto& field : message) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    request.headers[name] = std::string(field.value());
  }
  request.body = message.body();
  return request;
}

}  // namespace

// Parses one complete request from raw bytes with the same body limit as the server; eager parsing
// lets put consume the body in the same pass. Anything incomplete or malformed gives nothing.
std::optional<RESTRequest> read_rest_request(std::string_view raw) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(MAX_REQUEST_SIZE);
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!ec && !parser.is_done() && used < raw.size()) {
    const auto consumed = parser.put(asio::buffer(raw.data() + used, raw.size() - used), ec);
    if (ec == http::error::need_more) break;
    // Stops when the parser takes nothing and reports no error, so the loop cannot spin.
    if (consumed == 0 && !ec) break;
    used += consumed;
  }
  if (!parser.is_done()) return std::nullopt;
  return to_rest_request(parser.get());
}

namespace {

// One open connection, so the server can close it at stop.
struct ConnectionHandle {
  // Closes the connection's socket; set by track.
  std::function<void()> close;
  // True while a request is being handled; stop leaves busy connections their time-out.
  bool busy = false;
};

// The streaming response of one request, written as HTTP/1.1 chunks.
template <typename Stream>
class BeastStreamResponse final : public RESTStreamResponse {
 public:
  explicit BeastStreamResponse(Stream& stream) : stream_(stream) {}

  common::awaitable<void> prepare(int status, std::vector<std::pair<std::string, std::string>> headers) override {
    // Always HTTP/1.1 (version 11), since chunked transfer needs it.
    http::response<http::empty_body> response{static_cast<http::status>(status), 11};
    for (const auto& [name, value] : headers) {
      // A body of announced length goes out as it is, not in chunks.
      if (beast::iequals(name, "content-length")) chunked_ = false;
      response.set(name, value);
    }
    if (chunked_) {
      response.chunked(true);
    } else {
      // Without chunks, closing the connection marks the end of the body, so Connection: close is
      // sent.
      response.keep_alive(false);
    }
    http::response_serializer<http::empty_body> serializer{response};
    co_await http::async_write_header(stream_, serializer, asio::use_awaitable);
    prepared_ = true;
  }

  common::awaitable<void> write(std::string_view data) override {
    // In chunked encoding a zero-length chunk marks the end of the body, so empty writes send
    // nothing.
    if (data.empty()) co_return;
    if (!chunked_) {
      co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
      co_return;
    }
    co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data.data(), data.size())), asio::use_awaitable);
  }

  const common::CancelToken& cancel_token() const override { return token_; }
  common::CancelToken& token() { return token_; }

  void close() override {
    beast::get_lowest_layer(stream_).close();
    // The socket closes first, so any write in progress fails; the cancelled token then tells the
    // stream's writer that the stream has ended.
    token_.cancel();
  }
  bool prepared() const { return prepared_; }

  // Sends the last chunk that ends a chunked body; errors are ignored since the client may be
  // gone.
  common::awaitable<void> finish() {
    if (!chunked_) co_return;
    boost::system::error_code ignored;
    co_await asio::async_write(stream_, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  Stream& stream_;
  common::CancelToken token_;
  bool prepared_ = false;
  bool chunked_ = true;
};

}  // namespace

struct RESTManager::Impl {
  asio::io_context& loop;
  CorvaneConfig& config;
  std::shared_ptr<RESTEndpoint> root;
  common::Logger logger = common::get_logger("RESTManager");
  std::vector<CompiledRoute> routes;
  std::string api_key;
  std::unique_ptr<tcp::acceptor> http_acceptor;
  std::unique_ptr<tcp::acceptor> https_acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::optional<int> http_port;
  std::optional<int> https_port;
  // Open connections by id, so stop and the destructor can close them.
  std::map<std::uint64_t, std::shared_ptr<ConnectionHandle>> connections;
  std::uint64_t next_connection = 1;
  bool stopping = false;
  // Set whenever connections is empty; stop waits on it.
  std::shared_ptr<common::AsyncEvent> connections_gone = std::make_shared<common::AsyncEvent>();
  // Cleared by the destructor. Coroutines keep a copy and return without touching Impl once it is
  // false.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  Impl(asio::io_context& l, CorvaneConfig& c, std::shared_ptr<RESTEndpoint> r) : loop(l), config(c), root(std::move(r)) {}

  // ---- request processing ---------------------------------------------------------------

  struct Outcome {
    std::optional<RESTResponse> response;
    const CompiledRoute* stream_route = nullptr;
    RESTRequest request;
  };

  // The filters in order: the API key (outermost), then routing and the error handling.
  common::awaitable<Outcome> process(RESTRequest request, bool plain_http) {
    Outcome outcome;
    // Only the plain listener checks Host: "example.org:8085" gets 403, while "localhost:8085"
    // passes.
    if (plain_http && !is_loopback_host(request.header("host").value_or(""))) {
      outcome.response = RESTResponse(handled_error("Requests must address the API by a loopback host name"), 403);
      co_return outcome;
    }
    if (!is_public_path(request.path) && !authorized(request)) {
      outcome.response = RESTResponse::error("Unauthorized access", http_status::UNAUTHORIZED);
      co_return outcome;
    }
    // The documentation is served before route matching and, being under "/docs", without a key.
    if (request.path == "/docs" || request.path == "/docs/") {
      outcome.response = RESTResponse::raw(documentation_page(CORVANE_VERSION), "text/html; charset=utf-8");
      co_return outcome;
    }
    if (request.path == "/docs/swagger.json") {
      outcome.response = RESTResponse::raw(swagger(), "application/json");
      co_return outcome;
    }

    const auto segments = split_path(request.path);
    const CompiledRoute* found = nullptr;
    bool path_known = false;
    // HEAD is routed to GET handlers; serve then sends the headers only.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    for (const auto& route : routes) {
      std::map<std::string, std::string> captures;
      if (!match(route, segments, captures)) continue;
      // The path matched some route, so if no method matches, the answer is 405 rather than 404.
      path_known = true;
      if (route.method != method) continue;
      found = &route;
      request.match_info = std::move(captures);
      break;
    }
    if (!found) {
      outcome.response = path_known ? RESTResponse(handled_error("Method Not Allowed"), 405)
                                    : RESTResponse(handled_error("Could not find " + request.path), http_status::NOT_FOUND);
      co_return outcome;
    }
    // A streaming route is not run here; serve hands it the connection.
    if (found->route->stream_handler) {
      outcome.stream_route = found;
      outcome.request = std::move(request);
      co_return outcome;
    }
    std::exception_ptr error;
    try {
      outcome.response = co_await found->route->handler(request);
    } catch (...) {
      error = std::current_exception();
    }
    // Any exception from the handler becomes the 500 reply built by unhandled.
    if (error) outcome.response = unhandled(error, request.path);
    co_return outcome;
  }

  // With no key configured, every request passes. Otherwise the key comes from the X-Api-Key
  // header, else the apikey query parameter, else the api_key cookie, and the first non-empty one
  // is compared in constant time.
  bool authorized(const RESTRequest& request) const {
    if (api_key.empty()) return true;
    std::string presented = request.header("x-api-key").value_or("");
    if (presented.empty()) presented = request.get_param("apikey").value_or("");
    if (presented.empty()) presented = cookie_value(request.header("cookie").value_or(""), "api_key").value_or("");
    return keys_equal(presented, api_key);
  }

  // Logs the type, message and stack trace, and reports the error to the core handler without
  // stopping the core. It answers 500 with {"error": {"handled": false, "code", "message"}}, and
  // an exception from the report is swallowed so the reply still goes out.
  RESTResponse unhandled(std::exception_ptr error, const std::string& path) {
    const auto type = common::exception_class_name(error);
    const std::string message = type + ": " + common::exception_message(error) + "\n" + common::stack_trace_of(error);
    logger->error("Unhandled error in the handler of {}: {}", path, message);
    try {
      CoreExceptionHandler::instance().unhandled_error_observer(error, /*should_stop=*/false, "REST request " + path);
    } catch (...) {
    }
    return RESTResponse(json{{"error", {{"handled", false}, {"code", type}, {"message", message}}}},
                        http_status::INTERNAL_SERVER_ERROR);
  }

  // Rebuilt on each call from the flat route table, with full path patterns.
  std::string swagger() const {
    std::vector<DocumentedRoute> documented;
    for (const auto& route : routes) documented.push_back({route.method, route.pattern, &route.route->doc});
    return swagger_document(documented, CORVANE_VERSION, !api_key.empty());
  }

  // ---- connections ----------------------------------------------------------------------

  template <typename Stream>
  http::response<http::string_body> to_beast(const RESTResponse& response, unsigned version, bool keep_alive, bool head) {
    http::response<http::string_body> message{static_cast<http::status>(response.status), version};
    message.set(http::field::server, std::string("Corvane/") + CORVANE_VERSION);
    message.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.keep_alive(keep_alive);
    // A HEAD reply announces the GET body's length but carries no body.
    if (head) {
      message.content_length(response.body.size());
    } else {
      message.body() = response.body;
      // Sets Content-Length from the body.
      message.prepare_payload();
    }
    return message;
  }

  // Handles the requests of one connection one after another, until the client leaves, a reply
  // ends keep-alive, or the server stops.
  template <typename Stream>
  common::awaitable<void> serve(Stream& stream, bool plain_http, std::shared_ptr<ConnectionHandle> handle) {
    beast::flat_buffer buffer;
    auto alive_flag = alive;
    while (*alive_flag && !stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_REQUEST_SIZE);
      // Only waiting for and reading the next request is bounded by IDLE_TIMEOUT.
      beast::get_lowest_layer(stream).expires_after(IDLE_TIMEOUT);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // An oversized body ends the connection after a 413 reply with keep-alive off.
      if (ec == http::error::body_limit) {
        handle->busy = true;
        const auto response = RESTResponse(
            handled_error("Request size is larger than " + std::to_string(MAX_REQUEST_SIZE) + " bytes"),
            http_status::REQUEST_ENTITY_TOO_LARGE);
        auto message = to_beast<Stream>(response, 11, false, false);
        beast::get_lowest_layer(stream).expires_after(WRITE_TIMEOUT);
        co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (ec) co_return;  // the client left, or sent something that is not HTTP
      if (!*alive_flag) co_return;
      handle->busy = true;
      auto& message = parser.get();
      const bool keep_alive = message.keep_alive();
      const bool head = message.method() == http::verb::head;
      // A handler may run as long as it needs.
      beast::get_lowest_layer(stream).expires_never();
      auto outcome = co_await process(to_rest_request(message), plain_http);
      // Impl may have been destroyed while the request was processed.
      if (!*alive_flag) co_return;
      if (outcome.stream_route) {
        co_await stream_response(stream, *outcome.stream_route, outcome.request);
        co_return;  // a streamed response ends its connection
      }
      // Keep-alive is switched off once stop has begun, so clients do not reuse the connection.
      auto reply = to_beast<Stream>(*outcome.response, message.version(), keep_alive && !stopping, head);
      beast::get_lowest_layer(stream).expires_after(WRITE_TIMEOUT);
      if (head) {
        http::response_serializer<http::string_body> serializer{reply};
        co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, ec));
      }
      // Cleared only after the reply is written, so from now on stop closes the connection as
      // idle.
      handle->busy = false;
      if (ec || !keep_alive) co_return;
    }
  }

  // Gives the connection to a streaming handler. The connection has no timeout meanwhile, and a
  // read watches for the client going away. An error before any header was sent becomes a normal
  // 500 reply; after that it is only logged and reported.
  template <typename Stream>
  common::awaitable<void> stream_response(Stream& stream, const CompiledRoute& route, RESTRequest& request) {
    beast::get_lowest_layer(stream).expires_never();
    auto response = std::make_shared<BeastStreamResponse<Stream>>(stream);
    // A read that completes means the client went away (it sends nothing while it listens).
    auto watch_buffer = std::make_shared<std::array<char, 256>>();
    auto alive_flag = alive;
    // Any completion, whether data, end of file or error, cancels the token. The handler holds
    // shared_ptrs, so they stay valid after this frame ends.
    stream.async_read_some(asio::buffer(*watch_buffer), [response, watch_buffer](boost::system::error_code, std::size_t) {
      response->token().cancel();
    });
    std::exception_ptr error;
    try {
      // Cancellation and socket errors are normal ends of a stream.
      co_await route.route->stream_handler(request, *response);
    } catch (const common::Cancelled&) {
    } catch (const boost::system::system_error&) {
      // The client closed the connection while we wrote.
    } catch (...) {
      error = std::current_exception();
    }
    if (!*alive_flag) co_return;
    if (error && !response->prepared()) {
      auto reply = to_beast<Stream>(unhandled(error, request.path), 11, false, false);
      boost::system::error_code ec;
      co_await http::async_write(stream, reply, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (error) unhandled(error, request.path);
    // A cancelled stream belongs to a client that left or a closed socket, so the last chunk is
    // sent only otherwise.
    if (!response->cancel_token().cancelled()) co_await response->finish();
  }

  // Ids come from a counter; adding an entry clears connections_gone.
  std::shared_ptr<ConnectionHandle> track(std::function<void()> close, std::uint64_t& id) {
    auto handle = std::make_shared<ConnectionHandle>();
    handle->close = std::move(close);
    id = next_connection++;
    connections.emplace(id, handle);
    connections_gone->clear();
    return handle;
  }

  void untrack(std::uint64_t id) {
    connections.erase(id);
    // The last connection leaving releases stop.
    if (connections.empty()) connections_gone->set();
  }

  common::awaitable<void> plain_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    std::uint64_t id = 0;
    // The lambda refers to stream in this frame, which stays alive until the coroutine returns.
    auto handle = track([&stream] {
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
    }, id);
    auto alive_flag = alive;
    try {
      co_await serve(stream, true, handle);
    } catch (...) {
      if (*alive_flag) logger->debug("Connection ended: {}", common::describe_exception(std::current_exception()));
    }
    // With Impl gone, the connection is not untracked.
    if (!*alive_flag) co_return;
    boost::system::error_code ignored;
    // Half-closes the sending side, so the client sees the end of the replies.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    untrack(id);
  }

  common::awaitable<void> tls_connection(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    std::uint64_t id = 0;
    auto handle = track([&stream] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
    }, id);
    auto alive_flag = alive;
    try {
      // The TLS handshake must finish within 30 seconds; serve then sets its own timeouts.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve(stream, false, handle);
      boost::system::error_code ignored;
      // Errors of the TLS close are ignored; the client may already be gone.
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    } catch (...) {
      if (*alive_flag) logger->debug("TLS connection ended: {}", common::describe_exception(std::current_exception()));
    }
    if (!*alive_flag) co_return;
    untrack(id);
  }

  // Accepts until the acceptor closes or Impl is gone; other accept errors are logged and the loop
  // goes on. Each connection runs as its own detached coroutine.
  common::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool tls_site) {
    auto alive_flag = alive;
    while (*alive_flag && acceptor.is_open()) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (!*alive_flag || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        logger->warn("Accept failed: {}", ec.message());
        continue;
      }
      if (tls_site) common::spawn_detached(slow_coro::executor(loop), tls_connection(std::move(socket)), "REST TLS connection");
      else common::spawn_detached(slow_coro::executor(loop), plain_connection(std::move(socket)), "REST connection");
    }
  }

  std::unique_ptr<tcp::acceptor> listen(const std::string& host, int port) {
    auto acceptor = std::make_unique<tcp::acceptor>(loop);
    const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol());
    // reuse_address lets the port be bound again while old connections linger in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    // Errors in parsing the address or binding the port throw out of listen.
    acceptor->bind(endpoint);
    acceptor->listen();
    return acceptor;
  }
};

RESTManager::RESTManager(asio::io_context& loop, CorvaneConfig& config, std::shared_ptr<RESTEndpoint> root)
    : impl_(std::make_unique<Impl>(loop, config, std::move(root))) {}

// alive is cleared first, so coroutines still running do not touch the Impl freed after this.
RESTManager::~RESTManager() {
  *impl_->alive = false;
  for (auto& [id, connection] : impl_->connections) connection->close();
}

common::awaitable<void> RESTManager::start() {
  auto& impl = *impl_;
  impl.logger->info("Starting RESTManager...");
  impl.api_key = impl.config.api.key.value_or("");
  impl.routes.clear();
  // Routes are collected again from the current tree on each start.
  collect_routes(*impl.root, "", impl.routes);

  if (impl.config.api.http_enabled) {
    int port = static_cast<int>(impl.config.api.http_port.value_or(-1));
    // No port, or a negative one, means port 0, which lets the system choose; the port actually
    // bound is read back and published.
    if (port < 0) port = 0;
    impl.logger->info("Starting HTTP REST API server on port {}...", port);
    try {
      impl.http_acceptor = impl.listen(HTTP_HOST, port);
    } catch (const std::exception& e) {
      impl.logger->error("Can't start HTTP REST API on port {}: {}: {}", port, common::exception_class_name(e), e.what());
      throw;
    }
    port = impl.http_acceptor->local_endpoint().port();
    set_api_port(port);
    impl.logger->info("HTTP REST API server started on port {}", port);
    common::spawn_detached(slow_coro::executor(impl.loop), impl.accept_loop(*impl.http_acceptor, false), "REST accept");
  }

  if (impl.config.api.https_enabled) {
    // HTTPS is refused without an API key.
    if (impl.api_key.empty()) throw std::runtime_error("The HTTPS REST API needs an API key");
    impl.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    const auto certificate = impl.config.get_path_as_absolute(impl.config.api.https_certfile).string();
    impl.tls->use_certificate_chain_file(certificate);
    // The certificate file must hold both the chain and the PEM private key.
    impl.tls->use_private_key_file(certificate, asio::ssl::context::pem);
    int port = static_cast<int>(impl.config.api.https_port.value_or(-1));
    if (port < 0) port = 0;
    impl.https_acceptor = impl.listen(HTTPS_HOST, port);
    impl.https_port = impl.https_acceptor->local_endpoint().port();
    NetworkUtils::process_instance().remember(*impl.https_port);
    impl.logger->info("Started HTTPS REST API: https://{}:{}", HTTPS_HOST, *impl.https_port);
    common::spawn_detached(slow_coro::executor(impl.loop), impl.accept_loop(*impl.https_acceptor, true), "REST TLS accept");
  }

  // http_port is set by set_api_port, so the docs are logged only when HTTP runs.
  if (impl.http_port) {
    impl.logger->info("Swagger docs: http://{}:{}/docs", HTTP_HOST, *impl.http_port);
    impl.logger->info("Swagger JSON: http://{}:{}/docs/swagger.json", HTTP_HOST, *impl.http_port);
  }
  co_return;
}

common::awaitable<void> RESTManager::stop() {
  auto& impl = *impl_;
  // Set first, so serve stops looping and switches keep-alive off.
  impl.stopping = true;
  boost::system::error_code ignored;
  if (impl.http_acceptor) impl.http_acceptor->close(ignored);
  if (impl.https_acceptor) impl.https_acceptor->close(ignored);
  // Idle connections go now; running requests get the shutdown time-out.
  for (auto& [id, connection] : std::map(impl.connections))
    if (!connection->busy) connection->close();
  // The token is cancelled only if the timer fires after SHUTDOWN_TIMEOUT_SECONDS.
  common::CancelToken timeout;
  boost::asio::steady_timer timer(impl.loop, std::chrono::seconds(SHUTDOWN_TIMEOUT_SECONDS));
  timer.async_wait([timeout](boost::system::error_code ec) mutable {
    if (!ec) timeout.cancel();
  });
  auto gone = impl.connections_gone;
  if (!impl.connections.empty()) {
    try {
      // Returns when the last connection untracks itself, or throws Cancelled at the time-out.
      co_await gone->wait(timeout);
    } catch (const common::Cancelled&) {
      impl.logger->warn("Closing {} connections that did not finish in time", impl.connections.size());
    }
  }
  // Cancelling the timer makes its handler see an error, so the token is not cancelled afterwards.
  timer.cancel();
  // Iterates a copy, so changes to the map cannot disturb the loop.
  for (auto& [id, connection] : std::map(impl.connections)) connection->close();
  impl.logger->info("RESTManager stopped");
}

// Takes a name without the slash: "downloads" finds the child mounted at "/downloads".
std::shared_ptr<RESTEndpoint> RESTManager::get_endpoint(const std::string& name) const {
  return impl_->root->child("/" + name);
}

// Records the port with NetworkUtils, writes it back to the config when it differs, and publishes
// it to the process manager if there is one; a failure there is only logged.
void RESTManager::set_api_port(int port) {
  auto& impl = *impl_;
  NetworkUtils::process_instance().remember(port);
  if (impl.config.api.http_port != port) impl.config.api.http_port = port;
  impl.http_port = port;
  if (auto* manager = get_global_process_manager()) {
    try {
      manager->current_process().set_api_port(port);
    } catch (const std::exception& e) {
      impl.logger->error("Cannot publish the API port: {}", e.what());
    }
  }
}

std::optional<int> RESTManager::http_port() const { return impl_->http_port; }
std::optional<int> RESTManager::https_port() const { return impl_->https_port; }
std::string RESTManager::swagger_json() const { return impl_->swagger(); }

}  // namespace corvane
