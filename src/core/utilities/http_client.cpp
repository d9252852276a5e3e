// The core's HTTP(S) client on Beast: one connection per request, a watchdog for the total
// time-out, a parser with a body limit, redirects, and TLS verified against the system store.
#include "core/utilities/http_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/logging.hpp"
#include "core/version.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Sends one HTTP(S) request at a time on the client's executor, following redirects. `request()`
// builds one cancel token that follows the caller's token and `close()`, and arms a watchdog for
// the total time-out. `perform` walks the redirect chain, calling `fetch_once` for each hop.
// `fetch_once` opens a fresh connection under a child token with its own connect watchdog, and for
// https adds a TLS handshake. `exchange` writes the request and reads the answer under the header
// and body limits. `request()` then maps the ways a request can end: total time-out, cancellation,
// connect time-out, or the underlying error.
constexpr std::size_t MAX_HEADER_SIZE = 64 * 1024;

// Casts each byte to unsigned char before std::tolower, because tolower is undefined for negative
// char values; used for the scheme and the host.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Header names are matched without regard to case; sizes are compared first so std::equal never
// reads past the end of `b`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Only these statuses are followed; 300 and 304 go back to the caller as ordinary responses.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Raises Cancelled when the request's token fired (time-out, close, caller), the error otherwise.
void check(const boost::system::error_code& ec, const common::CancelToken& token) {
  // Cancellation is checked before `ec`, so an operation that failed because a cancel handler
  // closed its socket is reported as Cancelled rather than as a socket error.
  if (token.cancelled()) throw common::Cancelled();
  if (ec) throw boost::system::system_error(ec);
}

// Removes "." and ".." segments of a path (RFC 3986, section 5.2.4).
std::string remove_dot_segments(std::string_view path) {
  // Example: "/a/b/../c/./d" pushes a and b, pops b for "..", pushes c, skips ".", pushes d, and
  // gives "/a/c/d".
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) start = 1;
  bool trailing_slash = false;
  // `<=` lets an empty final segment after a trailing slash be pushed, so "/a/" stays "/a/"
  // instead of losing its slash.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "..") {
      // A ".." above the root is dropped: "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else if (segment == ".") {
      trailing_slash = last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  // A slash is appended only when the last segment was "." or "..": "/a/b/.." leaves segment a
  // with trailing_slash set and gives "/a/".
  if (trailing_slash && !out.empty() && out.back() != '/') out += '/';
  return out;
}

// A deadline that cancels `token` when it passes, and records that it did.
class Watchdog {
 public:
  // The completion handler holds its own copies of the token and the shared flag, so it does not
  // depend on the Watchdog object. A cancelled wait arrives with an error code and leaves the flag
  // unset.
  Watchdog(common::Executor executor, std::chrono::steady_clock::duration after, common::CancelToken token)
      : timer_(executor, after), fired_(std::make_shared<bool>(false)) {
    timer_.async_wait([token, fired = fired_](const boost::system::error_code& ec) mutable {
      if (ec) return;
      *fired = true;
      token.cancel();
    });
  }
  ~Watchdog() { timer_.cancel(); }
  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

// A token cancelled together with `parent` (and on its own by its owner).
common::CancelToken::Registration link(const common::CancelToken& parent, common::CancelToken child) {
  // The child is cancelled when the parent fires; callers hold the returned registration in a
  // named local for as long as the link must last.
  return parent.on_cancel([child]() mutable { child.cancel(); });
}

}  // namespace

// Produces text such as "404, message='Not Found', url=…" with the status and reason as received.
HttpStatusError::HttpStatusError(int status, const std::string& reason, const std::string& url)
    : HttpError(fmt::format("{}, message='{}', url='{}'", status, reason, url)), status_(status) {}

// The first matching header wins, so for repeated headers only the first value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

void HttpResponse::raise_for_status() const {
  // Only 4xx and 5xx throw. A redirect status that was not followed, such as one with no Location,
  // passes.
  if (status >= 400) throw HttpStatusError(status, reason, url);
}

std::string ParsedUrl::origin() const {
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return default_port ? fmt::format("{}://{}", scheme, shown_host) : fmt::format("{}://{}:{}", scheme, shown_host, port);
}

ParsedUrl parse_http_url(std::string_view url) {
  // Control characters, space, DEL and non-ASCII bytes are rejected before any splitting; the
  // message shows at most 200 characters of the input.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      throw InvalidUrlError(fmt::format("URL must be printable ASCII without blanks: {}",
                                        std::string(url.substr(0, 200))));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw InvalidUrlError(fmt::format("Not an absolute URL: {}", url));
  ParsedUrl parsed;
  parsed.scheme = lower(url.substr(0, scheme_end));
  if (parsed.scheme != "http" && parsed.scheme != "https")
    throw InvalidUrlError(fmt::format("Unsupported URL scheme: {}", parsed.scheme));
  auto rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  const auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const auto authority = rest.substr(0, authority_end);
  rest = rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    throw InvalidUrlError("URLs with user credentials are not supported");

  std::string_view host;
  std::string_view port_text;
  // Bracketed IPv6 form: "[::1]:8080" gives host "::1" and port text "8080".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw InvalidUrlError(fmt::format("Bad IPv6 address in URL: {}", url));
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw InvalidUrlError(fmt::format("Bad host in URL: {}", url));
      port_text = after.substr(1);
    }
  } else {
    // Without brackets the first colon splits host from port. "h:" leaves an empty port text, so
    // the default port is kept.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty()) throw InvalidUrlError(fmt::format("No host in URL: {}", url));
  parsed.host = lower(host);
  parsed.port = parsed.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    // At most five digits keeps std::stoi from overflowing; values such as 0 or 99999 are then
    // rejected by the range check.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw InvalidUrlError(fmt::format("Bad port in URL: {}", url));
    const int port = std::stoi(std::string(port_text));
    if (port < 1 || port > 65535) throw InvalidUrlError(fmt::format("Bad port in URL: {}", url));
    parsed.port = static_cast<std::uint16_t>(port);
  }
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  parsed.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return parsed;
}

std::string resolve_url(const ParsedUrl& base, std::string_view location) {
  // Absolute: a scheme followed by ':'.
  const auto colon = location.find(':');
  // A location with a scheme, such as "mailto:x", is returned as is; a non-http scheme is then
  // rejected when perform parses it. "a/b:c" is relative because '/' fails the scheme character
  // check.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(location[0])) &&
      std::all_of(location.begin(), location.begin() + colon, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      }))
    return std::string(location);
  // A network-path reference ("//host/p") keeps the base URL's scheme.
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  const auto base_path = base.target.substr(0, std::min(base.target.find('?'), base.target.size()));
  // An empty location resolves to the base URL itself, query included; a query-only location keeps
  // the base path and replaces the query.
  if (location.empty()) return base.origin() + base.target;
  if (location.front() == '?') return base.origin() + base_path + std::string(location);
  const auto query_start = std::min(location.find('?'), location.size());
  const auto path = location.substr(0, query_start);
  const auto query = location.substr(query_start);
  std::string merged;
  if (location.front() == '/') merged = std::string(path);
  else merged = base_path.substr(0, base_path.rfind('/') + 1) + std::string(path);
  return base.origin() + remove_dot_segments(merged) + std::string(query);
}

struct HttpClient::Impl {
  Impl(common::Executor executor, HttpClientOptions options)
      : executor(std::move(executor)), options(std::move(options)), logger(common::get_logger("HttpClient")) {
    // The default User-Agent is used only when the options leave it empty.
    if (this->options.user_agent.empty()) this->options.user_agent = fmt::format("Corvane/{}", CORVANE_VERSION);
  }

  common::Executor executor;
  HttpClientOptions options;
  common::CancelToken closing;
  std::unique_ptr<ssl::context> tls;
  common::Logger logger;

  // Built on the first https request and reused afterwards. It trusts the system's default store
  // plus the optional extra CA file, and verify_peer makes the handshake fail on a chain it cannot
  // verify.
  ssl::context& tls_context() {
    if (!tls) {
      auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
      context->set_default_verify_paths();
      if (options.extra_ca_file) context->load_verify_file(options.extra_ca_file->string());
      context->set_verify_mode(ssl::verify_peer);
      tls = std::move(context);
    }
    return *tls;
  }

  common::awaitable<tcp::socket> connect_directly(const std::string& host, std::uint16_t port,
                                                  const common::CancelToken& token) {
    tcp::resolver resolver(executor);
    tcp::socket socket(executor);
    boost::system::error_code ec;
    {
      // On cancel, the resolver is stopped and the socket closed, so a pending operation completes
      // with an error that check() turns into Cancelled. The registration lives only inside this
      // block, so its handler is gone before the socket is moved out.
      auto registration = token.on_cancel([&] {
        resolver.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
      });
      const auto service = std::to_string(port);
      // async_connect tries the resolved endpoints in order until one accepts.
      const auto endpoints = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
      check(ec, token);
      co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
      check(ec, token);
    }
    co_return socket;
  }

  // A TCP connection to the URL's host through the connector, within the connect time-out.
  common::awaitable<tcp::socket> open_connection(const ParsedUrl& url, const common::CancelToken& connect_token) {
    // When a connector is configured, it alone resolves and connects, under the same connect
    // token.
    if (options.connector) co_return co_await options.connector->connect(url.host, url.port, connect_token);
    co_return co_await connect_directly(url.host, url.port, connect_token);
  }

  template <typename Stream>
  common::awaitable<HttpResponse> exchange(Stream& stream, const ParsedUrl& url, const HttpRequest& request,
                                           const common::CancelToken& token) {
    const auto verb = http::string_to_verb(request.method);
    if (verb == http::verb::unknown) throw HttpError(fmt::format("Unsupported HTTP method {}", request.method));
    // 11 means HTTP/1.1.
    http::request<http::string_body> message{verb, url.target, 11};
    const bool default_port = (url.scheme == "http" && url.port == 80) || (url.scheme == "https" && url.port == 443);
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    message.set(http::field::host, default_port ? host : fmt::format("{}:{}", host, url.port));
    message.set(http::field::user_agent, options.user_agent);
    message.set(http::field::accept, "*/*");
    // Each request uses its own connection, so the server is told to close it after the answer.
    message.set(http::field::connection, "close");
    // Caller headers are set after the defaults, so a caller's User-Agent, Accept or Connection
    // replaces the default value.
    for (const auto& [name, value] : request.headers) message.set(name, value);
    // POST and PUT always get a prepared payload, so an empty body still sends Content-Length: 0.
    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put) {
      message.body() = request.body;
      message.prepare_payload();
    }

    boost::system::error_code ec;
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
    check(ec, token);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(MAX_HEADER_SIZE);
    parser.body_limit(options.max_body_size);
    // A HEAD answer's Content-Length describes a body that never comes, so the parser is told not
    // to wait for one.
    if (verb == http::verb::head) parser.skip(true);
    const auto too_large = [&] {
      return HttpBodyTooLargeError(
          fmt::format("The answer of {} is larger than {} bytes", url.origin() + url.target, options.max_body_size));
    };
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // The body-limit error becomes HttpBodyTooLargeError unless the request was cancelled, in
    // which case check() reports the cancellation.
    if (ec == http::error::body_limit && !token.cancelled()) throw too_large();
    check(ec, token);
    // Beast 1.74 can miss a declared Content-Length above the limit when the header and the body
    // arrive together: refuse it before reading any of the body.
    const auto declared = parser.content_length();
    if (declared && *declared > options.max_body_size) throw too_large();
    if (!parser.is_done()) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::body_limit && !token.cancelled()) throw too_large();
      check(ec, token);
    }
    if (parser.get().body().size() > options.max_body_size) throw too_large();

    auto& answer = parser.get();
    HttpResponse response;
    response.status = static_cast<int>(answer.result_int());
    response.reason = std::string(answer.reason());
    // Headers are copied in received order, duplicates included.
    for (const auto& field : answer) response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    response.body = std::move(answer.body());
    co_return response;
  }

  // One request and its answer over a new connection.
  common::awaitable<HttpResponse> fetch_once(const ParsedUrl& url, const HttpRequest& request,
                                             const common::CancelToken& token, bool& connect_timed_out) {
    // `connect_token` follows `token`, so the caller, close() and the total time-out also stop the
    // connect phase. Its own watchdog cancels only `connect_token`, so a connect time-out does not
    // cancel the request token; `connect_failed` records it for request() to report.
    common::CancelToken connect_token;
    auto connect_link = link(token, connect_token);
    std::optional<Watchdog> connect_watchdog;
    if (options.connect_timeout) connect_watchdog.emplace(executor, *options.connect_timeout, connect_token);
    const auto connect_failed = [&] {
      if (connect_watchdog && connect_watchdog->fired()) connect_timed_out = true;
    };

    std::optional<tcp::socket> socket;
    std::exception_ptr failure;
    try {
      auto opened = co_await open_connection(url, connect_token);
      socket.emplace(std::move(opened));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      connect_failed();
      std::rethrow_exception(failure);
    }

    if (url.scheme == "http") {
      // For plain http the connect watchdog is dropped once connected, leaving only the total
      // time-out for the exchange.
      connect_watchdog.reset();
      auto registration = token.on_cancel([&] {
        boost::system::error_code ignored;
        socket->close(ignored);
      });
      co_return co_await exchange(*socket, url, request, token);
    }

    ssl::stream<tcp::socket> stream(std::move(*socket), tls_context());
    auto registration = token.on_cancel([&] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    });
    // The handshake still counts as connecting: the connect time-out or a cancel closes the socket
    // while it runs.
    auto handshake_registration = connect_token.on_cancel([&] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    });
    boost::system::error_code literal_check;
    // SNI is sent only when the host is a name; make_address succeeding means it is an IP literal.
    asio::ip::make_address(url.host, literal_check);
    if (literal_check && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
      throw HttpError(fmt::format("Cannot set the TLS server name {}", url.host));
    stream.set_verify_callback(ssl::host_name_verification(url.host));
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) connect_failed();
    // Checked against `connect_token`, which covers both the parent's cancellation and the connect
    // time-out.
    check(ec, connect_token);
    // After the handshake the connect handler and watchdog are removed, so only `token` governs
    // the exchange.
    handshake_registration.reset();
    connect_watchdog.reset();
    co_return co_await exchange(stream, url, request, token);
  }

  common::awaitable<HttpResponse> perform(HttpRequest request, const common::CancelToken& token, bool& connect_timed_out) {
    std::string url = request.url;
    // The origin of the previous hop, used to decide whether credentials must be dropped.
    auto origin = parse_http_url(url).origin();
    for (int redirects = 0;; ++redirects) {
      const auto parsed = parse_http_url(url);
      // Every hop opens a new connection under the same request token, so the total time-out
      // covers the whole chain.
      auto response = co_await fetch_once(parsed, request, token, connect_timed_out);
      response.url = url;
      const auto location = response.header("Location");
      // A redirect status without a Location header is returned as the response.
      if (!is_redirect(response.status) || !location) co_return response;
      // `redirects` counts hops already followed: with max_redirects 0, the first redirect throws.
      if (redirects >= options.max_redirects)
        throw TooManyRedirectsError(fmt::format("Too many redirects ({}) for {}", options.max_redirects, request.url));
      const auto next = resolve_url(parsed, *location);
      logger->debug("Redirected ({}) from {} to {}", response.status, url, next);
      // 303 always switches to GET, and 301 or 302 do so only for POST. 307 and 308 keep the
      // method and body.
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
        std::erase_if(request.headers, [](const auto& header) { return iequals(header.first, "Content-Type"); });
      }
      // Credentials meant for one site never follow a redirect to another.
      const auto next_origin = parse_http_url(next).origin();
      // The comparison is against the previous hop's origin, so in a chain A→B→A the headers
      // removed on the first hop never return.
      if (next_origin != origin) {
        std::erase_if(request.headers, [](const auto& header) {
          return iequals(header.first, "Authorization") || iequals(header.first, "Cookie");
        });
        origin = next_origin;
      }
      url = next;
    }
  }
};

HttpClient::HttpClient(common::Executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() { impl_->closing.cancel(); }

bool HttpClient::closed() const { return impl_->closing.cancelled(); }

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

common::awaitable<HttpResponse> HttpClient::request(HttpRequest request, const common::CancelToken& token) {
  // The coroutine holds its own reference to Impl, keeping it alive across suspensions until the
  // request ends.
  auto impl = impl_;
  if (impl->closing.cancelled()) throw common::Cancelled();
  token.throw_if_cancelled();
  // Parsing here makes an invalid URL throw InvalidUrlError before any timer or connection is
  // created.
  parse_http_url(request.url);

  // The caller, close() and the time-out all end the request through one token.
  common::CancelToken request_token;
  auto caller_link = link(token, request_token);
  auto close_link = link(impl->closing, request_token);
  Watchdog watchdog(impl->executor, impl->options.timeout, request_token);
  bool connect_timed_out = false;

  // The error is captured, and the outcome classified after the try block, where the watchdog and
  // tokens can be inspected.
  std::exception_ptr failure;
  try {
    co_return co_await impl->perform(std::move(request), request_token, connect_timed_out);
  } catch (...) {
    failure = std::current_exception();
  }
  // The order matters: the watchdog also cancelled `request_token`, so it is checked first to
  // report a time-out. Any other cancellation means the caller or close(). A connect time-out
  // never cancels `request_token`, so it is checked last before the original error.
  if (watchdog.fired()) throw HttpTimeoutError("request timed out");
  if (request_token.cancelled()) throw common::Cancelled();
  if (connect_timed_out) throw HttpTimeoutError("connect timed out");
  std::rethrow_exception(failure);
}

common::awaitable<HttpResponse> HttpClient::get(std::string url, HttpHeaders headers, const common::CancelToken& token) {
  HttpRequest get_request{"GET", std::move(url), std::move(headers), {}};
  co_return co_await request(std::move(get_request), token);
}

common::awaitable<HttpResponse> HttpClient::post(std::string url, std::string body, std::string content_type,
                                                 const common::CancelToken& token) {
  HttpHeaders headers;
  // Content-Type is sent only when given.
  if (!content_type.empty()) headers.emplace_back("Content-Type", std::move(content_type));
  HttpRequest post_request{"POST", std::move(url), std::move(headers), std::move(body)};
  co_return co_await request(std::move(post_request), token);
}

}  // namespace corvane
