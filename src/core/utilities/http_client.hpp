// The core's HTTP(S) client: one request at a time per call on the core's loop, with a total
// time-out, a cap on the body size, a bounded number of redirects, verified TLS, and an
// optional connector (such as a SOCKS5 proxy) that opens its TCP connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async.hpp"

namespace corvane {

// Base of every error of the HTTP client; the text says what went wrong.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The URL is not an absolute http or https URL of printable ASCII.
class InvalidUrlError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The total (or connect) time-out passed: "request timed out".
class HttpTimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The body is longer than the client's cap: the request fails rather than truncating it.
class HttpBodyTooLargeError : public HttpError {
 public:
  using HttpError::HttpError;
};

// More redirects than the client follows.
class TooManyRedirectsError : public HttpError {
 public:
  using HttpError::HttpError;
};

// An error status, raised by HttpResponse::raise_for_status().
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(int status, const std::string& reason, const std::string& url);
  int status() const { return status_; }

 private:
  int status_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;
  std::string url;  // the URL that answered, after redirects

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
  // Throws HttpStatusError for a status of 400 or above.
  void raise_for_status() const;
};

// Opens the TCP connection of one HTTP connection (TLS, when needed, runs on top of it).
class HttpConnector {
 public:
  virtual ~HttpConnector() = default;
  // A TCP connection that reaches host:port. Throws on failure, and common::Cancelled when
  // `token` is cancelled first.
  virtual common::awaitable<boost::asio::ip::tcp::socket> connect(const std::string& host, std::uint16_t port,
                                                                  const common::CancelToken& token) = 0;
};

struct HttpClientOptions {
  // For the whole request, redirects included.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // For opening each connection (TLS handshake included); bounded by `timeout` anyway.
  std::optional<std::chrono::steady_clock::duration> connect_timeout;
  // A longer body fails the request with HttpBodyTooLargeError.
  std::size_t max_body_size = 4 * 1024 * 1024;
  int max_redirects = 5;
  // Null: connect directly, resolving host names locally.
  std::shared_ptr<HttpConnector> connector;
  // Certificates trusted in addition to the system's store (PEM file), for private servers.
  std::optional<std::filesystem::path> extra_ca_file;
  // Sent unless the request names its own "User-Agent". Empty: "Corvane/{version}".
  std::string user_agent;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(common::Executor executor, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer, following redirects (301, 302, 303, 307,
  // 308). Any status is returned; use raise_for_status() or ok() to judge it. Throws
  // HttpError subclasses, boost::system::system_error for network and TLS failures, and
  // common::Cancelled when `token` is cancelled or the client is closed first.
  common::awaitable<HttpResponse> request(HttpRequest request, const common::CancelToken& token = {});
  common::awaitable<HttpResponse> get(std::string url, HttpHeaders headers = {},
                                      const common::CancelToken& token = {});
  common::awaitable<HttpResponse> post(std::string url, std::string body, std::string content_type,
                                       const common::CancelToken& token = {});

  // Ends every request in flight (they raise common::Cancelled) and refuses new ones.
  void close();
  bool closed() const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The parts of an absolute http or https URL.
struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  // "scheme://host[:port]", the port only when it is not the scheme's default.
  std::string origin() const;
};

// Throws InvalidUrlError for anything else than an absolute http or https URL of printable
// ASCII without user credentials.
ParsedUrl parse_http_url(std::string_view url);

// The absolute URL that `location` (absolute, scheme-relative, absolute path or relative path)
// names when found in an answer from `base`.
std::string resolve_url(const ParsedUrl& base, std::string_view location);

}  // namespace corvane
