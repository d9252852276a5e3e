// The core's HTTP client against a local HTTP(S) server on 127.0.0.1: answers, body cap,
// redirects, time-outs, cancellation, TLS verification, and requests through the SOCKS5 connector.
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/components/socks_servers/socks5_connection.hpp"
#include "core/components/socks_servers/socks5_connector.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/utilities/http_client.hpp"
#include "core/version.hpp"
#include "socks_test_helpers.hpp"
#include "support/test_support.hpp"
#include "test_http_server.hpp"

using namespace corvane;
using namespace socks_test;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Splits body into chunks of at most piece bytes, each with a hex size line, then a zero chunk:
// 1000 bytes with piece 300 gives chunks of size 12c, 12c, 12c and 64, then 0.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t offset = 0; offset < body.size(); offset += piece) {
    const auto part = body.substr(offset, piece);
    out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  return out + "0\r\n\r\n";
}

// Routes of the test server.
std::optional<std::string> routes(const TestHttpServer::Request& request) {
  // Routes match the whole target, query included; /hang gets no answer at all (nullopt), and the
  // time-out and cancellation tests wait on that.
  const auto& target = request.target;
  if (target == "/hello") return http_answer(200, "OK", "hello world", {{"X-Test", "yes"}});
  if (target.starts_with("/status/")) {
    const int status = std::stoi(target.substr(8));
    return http_answer(status, "Status", "body of " + std::to_string(status));
  }
  if (target.starts_with("/length/")) return http_answer(200, "OK", std::string(std::stoul(target.substr(8)), 'L'));
  // Three framings of the body: Content-Length through http_answer, chunked, and no length at all,
  // which ends when the connection closes.
  if (target.starts_with("/chunked/"))
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           chunked(std::string(std::stoul(target.substr(9)), 'C'), 300);
  if (target.starts_with("/until-close/"))
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(std::stoul(target.substr(13)), 'E');
  if (target.starts_with("/hops/")) {
    const int left = std::stoi(target.substr(6));
    if (left == 0) return http_answer(200, "OK", "arrived");
    // /hops/N redirects to /hops/N-1, so N hops take N+1 requests: /hops/5 takes 6.
    return http_answer(302, "Found", "", {{"Location", "/hops/" + std::to_string(left - 1)}});
  }
  // From /dir/page, "../other?x=1" resolves to /other?x=1.
  if (target == "/dir/page") return http_answer(301, "Moved", "", {{"Location", "../other?x=1"}});
  if (target == "/other?x=1") return http_answer(200, "OK", "other");
  if (target == "/see-other") return http_answer(303, "See Other", "", {{"Location", "/echo"}});
  if (target == "/temporary") return http_answer(307, "Temporary", "", {{"Location", "/echo"}});
  // Echoes the method and body, so the redirect tests can see whether either survived.
  if (target == "/echo") return http_answer(200, "OK", request.method + " " + request.body);
  if (target == "/hang") return std::nullopt;
  return http_answer(404, "Not Found", "no route");
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Built on the port the server actually bound.
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", web.port(), path); }

  // A new client per call, so each call's options apply; await runs the loop until the request
  // completes.
  HttpResponse get(const std::string& target, HttpClientOptions options = {}) {
    HttpClient client(loop.get_executor(), std::move(options));
    return await(loop, client.get(target));
  }

  asio::io_context loop;
  // Declared after loop, which its constructor takes.
  TestHttpServer web{loop, routes};
};

template <typename Error>
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other error: ") + error.what();
  }
  return "<no error>";
}

}  // namespace

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  const auto response = get(url("/hello"));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.body, "hello world");
  EXPECT_EQ(response.header("x-test"), "yes");
  EXPECT_EQ(response.header("X-Missing"), std::nullopt);
  EXPECT_EQ(response.url, url("/hello"));
  ASSERT_EQ(web.requests().size(), 1u);
  const auto& seen = web.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.headers.at("host"), fmt::format("127.0.0.1:{}", web.port()));
  EXPECT_EQ(seen.headers.at("user-agent"), std::string("Corvane/") + CORVANE_VERSION);

  // A scrape URL with raw bytes already escaped travels unchanged; the fragment stays home.
  get(url("/scrape?info_hash=%12%FE%00abc#frag"));
  // The percent escapes, %00 included, reach the server unchanged, and the #frag part is not sent.
  EXPECT_EQ(web.requests().back().target, "/scrape?info_hash=%12%FE%00abc");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersUntilRaised) {
  struct Case {
    int status;
    bool ok;
    bool raises;
  };
  // 204 is ok and raises nothing; 304 is not ok, yet raises nothing either; 404 and 503 raise
  // HttpStatusError carrying their status.
  for (const auto& c : {Case{204, true, false}, Case{304, false, false}, Case{404, false, true}, Case{503, false, true}}) {
    SCOPED_TRACE(c.status);
    const auto response = get(url("/status/" + std::to_string(c.status)));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.ok(), c.ok);
    if (c.raises) {
      try {
        response.raise_for_status();
        ADD_FAILURE() << "no error raised";
      } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status(), c.status);
      }
    } else {
      EXPECT_NO_THROW(response.raise_for_status());
    }
  }
}

TEST_F(HttpClientTest, BodyLongerThanTheCapFailsInsteadOfTruncating) {
  struct Case {
    const char* framing;
    std::size_t length;
    bool fits;
  };
  // With a cap of 1000, exactly 1000 bytes fits and 1001 fails under Content-Length; for chunked
  // and until-close, 5000 fails.
  const Case cases[] = {
      {"/length/", 1000, true},    {"/length/", 1001, false},     {"/chunked/", 1000, true},
      {"/chunked/", 5000, false},  {"/until-close/", 1000, true}, {"/until-close/", 5000, false},
  };
  HttpClientOptions options;
  options.max_body_size = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.framing, c.length));
    const auto target = url(c.framing + std::to_string(c.length));
    if (c.fits) {
      EXPECT_EQ(get(target, options).body.size(), c.length);
    } else {
      EXPECT_EQ(error_of<HttpBodyTooLargeError>([&] { get(target, options); }),
                fmt::format("The answer of {} is larger than 1000 bytes", target));
    }
  }
}

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
  HttpClientOptions options;
  options.max_redirects = 5;
  // max_redirects 5 allows the 5 redirects of /hops/5; /hops/6 needs 6, and the error names the
  // URL first asked for.
  const auto arrived = get(url("/hops/5"), options);
  EXPECT_EQ(arrived.body, "arrived");
  EXPECT_EQ(arrived.url, url("/hops/0"));
  EXPECT_EQ(web.requests().size(), 6u);

  EXPECT_EQ(error_of<TooManyRedirectsError>([&] { get(url("/hops/6"), options); }),
            fmt::format("Too many redirects (5) for {}", url("/hops/6")));

  // A relative location resolves against the answering URL.
  const auto relative = get(url("/dir/page"));
  EXPECT_EQ(relative.body, "other");
  EXPECT_EQ(relative.url, url("/other?x=1"));
}

TEST_F(HttpClientTest, PostAfterRedirects) {
  HttpClient client(loop.get_executor());
  // 303 continues as GET without the body; 307 repeats the POST with it.
  EXPECT_EQ(await(loop, client.post(url("/see-other"), "payload", "text/plain")).body, "GET ");
  // After the 303 the request has neither a body nor a content-type header.
  EXPECT_EQ(web.requests().back().headers.count("content-type"), 0u);
  EXPECT_EQ(await(loop, client.post(url("/temporary"), "payload", "text/plain")).body, "POST payload");
  EXPECT_EQ(web.requests().back().headers.at("content-type"), "text/plain");
}

TEST_F(HttpClientTest, TimeOutAndCancellation) {
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // The overall time-out of 300 ms ends the wait on /hang with "request timed out".
  EXPECT_EQ(error_of<HttpTimeoutError>([&] { get(url("/hang"), options); }), "request timed out");

  HttpClient client(loop.get_executor());
  common::CancelToken token;
  asio::steady_timer timer(loop, std::chrono::milliseconds(100));
  // The token is cancelled 100 ms in, while the request still waits on /hang, and the request
  // throws Cancelled.
  timer.async_wait([&](const boost::system::error_code&) { token.cancel(); });
  EXPECT_THROW(await(loop, client.get(url("/hang"), {}, token)), common::Cancelled);

  asio::steady_timer closer(loop, std::chrono::milliseconds(100));
  // close() ends the request in flight, and the client stays closed: even /hello then throws
  // Cancelled.
  closer.async_wait([&](const boost::system::error_code&) { client.close(); });
  EXPECT_THROW(await(loop, client.get(url("/hang"))), common::Cancelled);
  EXPECT_TRUE(client.closed());
  EXPECT_THROW(await(loop, client.get(url("/hello"))), common::Cancelled);
}

TEST_F(HttpClientTest, NetworkFailuresAreSystemErrors) {
  // Binds to port 0 to get a free port, then closes it, so nothing listens there when the client
  // connects.
  tcp::acceptor unused(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto closed_port = unused.local_endpoint().port();
  unused.close();
  EXPECT_THROW(get(fmt::format("http://127.0.0.1:{}/", closed_port)), boost::system::system_error);
}

TEST(HttpUrls, InvalidUrlsAreRefused) {
  // Refused here: a wrong or missing scheme, an empty host, user info, ports 0, 65536 and 8x, a
  // space, a non-ASCII byte in the host, an unclosed IPv6 bracket, and udp.
  const char* cases[] = {
      "ftp://127.0.0.1/file",       "127.0.0.1/path",          "http://",
      "http://:80/",                "http://user:pw@host/",    "http://host:0/",
      "http://host:65536/",         "http://host:8x/",         "http://host/with space",
      "http://h\xc3\xa9st/",        "http://[::1/",            "udp://tracker.example:6969",
  };
  for (const auto* url : cases) EXPECT_THROW(parse_http_url(url), InvalidUrlError) << url;
}

TEST(HttpUrls, ParsingAndResolving) {
  // The scheme and host are lowercased, an empty path becomes "/" with the query kept, and the
  // fragment is dropped.
  const auto parsed = parse_http_url("HTTPS://Tracker.Example:8443?x=1#top");
  EXPECT_EQ(parsed.scheme, "https");
  EXPECT_EQ(parsed.host, "tracker.example");
  EXPECT_EQ(parsed.port, 8443);
  EXPECT_EQ(parsed.target, "/?x=1");
  EXPECT_EQ(parse_http_url("http://[::1]/a").host, "::1");
  // The origin keeps the brackets of an IPv6 host and leaves out the default port.
  EXPECT_EQ(parse_http_url("http://[::1]/a").origin(), "http://[::1]");

  const auto base = parse_http_url("http://host.example:8080/a/b/page?q=1");
  struct Case {
    const char* location;
    const char* resolved;
  };
  // Surplus ".." segments cannot climb above the root, and "?z=3" replaces only the query of the
  // base.
  const Case cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"//cdn.example/file", "http://cdn.example/file"},
      {"/root?y=2", "http://host.example:8080/root?y=2"},
      {"sibling", "http://host.example:8080/a/b/sibling"},
      {"../up/./here", "http://host.example:8080/a/up/here"},
      {"../../../../top", "http://host.example:8080/top"},
      {"?z=3", "http://host.example:8080/a/b/page?z=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(base, c.location), c.resolved) << c.location;
}

// Requests through the SOCKS5 connector and a local SOCKS5 server whose output stream plays
// the exit: it resolves nothing itself and forwards to the test server.
class ForwardingOutputStream : public Socks5OutputStream {
 public:
  explicit ForwardingOutputStream(int web_port) : web_port_(web_port) {}
  std::vector<socks5::SocksAddress> targets;

  // No UDP is handled.
  bool on_socks5_udp_data(SocksUDPConnection&, const socks5::UdpPacket&) override { return false; }
  void on_socks5_tcp_data(Socks5Connection& connection, const socks5::SocksAddress& target, std::string data) override {
    targets.push_back(target);
    // shared_from_this keeps the connection alive for as long as the detached forward runs.
    common::spawn_detached(connection.executor(), forward(connection.shared_from_this(), std::move(data)), "forward");
  }

 private:
  // One request per connection: send the data, read until the server closes, write the whole
  // answer back, then close the SOCKS connection.
  common::awaitable<void> forward(std::shared_ptr<Socks5Connection> connection, std::string data) {
    auto socket = co_await connect_tcp(web_port_);
    co_await send_all(socket, std::move(data));
    const auto answer = co_await read_to_end(socket);
    auto reply = answer.data;
    co_await connection->write(std::move(reply));
    connection->close("answered");
  }
  int web_port_;
};

TEST_F(HttpClientTest, ThroughTheSocks5ConnectorHostNamesStayUnresolved) {
  ForwardingOutputStream exit_stand_in(web.port());
  Socks5Server proxy(loop.get_executor(), 0, &exit_stand_in);
  proxy.start();
  HttpClientOptions options;
  options.connector = std::make_shared<Socks5Connector>(tcp::endpoint(asio::ip::address_v4::loopback(), proxy.port()));
  // "web.example" resolves nowhere: only the proxy side ever sees the name.
  const auto base = fmt::format("http://web.example:{}", web.port());
  const auto response = get(base + "/hops/1", options);
  EXPECT_EQ(response.body, "arrived");
  EXPECT_EQ(response.url, base + "/hops/0");
  // Two targets, one for /hops/1 and one for the redirect to /hops/0, each carrying the name
  // web.example and the port.
  ASSERT_EQ(exit_stand_in.targets.size(), 2u);
  for (const auto& target : exit_stand_in.targets)
    EXPECT_EQ(target, (socks5::SocksAddress{"web.example", static_cast<std::uint16_t>(web.port())}));
  // The Host header keeps the name, not an address.
  EXPECT_EQ(web.requests().back().headers.at("host"), fmt::format("web.example:{}", web.port()));

  // A connector that cannot get its CONNECT answered is bounded by the connect time-out.
  tcp::acceptor silent(loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  HttpClientOptions silent_options;
  silent_options.connect_timeout = std::chrono::milliseconds(200);
  silent_options.connector = std::make_shared<Socks5Connector>(silent.local_endpoint());
  EXPECT_EQ(error_of<HttpTimeoutError>([&] { get(base + "/hello", silent_options); }), "connect timed out");
  // Stops the proxy on the loop before the test ends.
  await(loop, proxy.stop());
}

// HTTPS against a server with a certificate made for the test: trusted only when its CA is
// given, and only for the name it was made for.
TEST(HttpClientTls, CertificatesAreVerifiedWithTheirHostName) {
  testing_support::TemporaryDirectory directory;
  const auto key = directory / "key.pem";
  const auto certificate = directory / "cert.pem";
  // run_command returns the exit status and the output; 2>&1 puts any openssl error into the
  // assertion message. The certificate names only DNS:localhost.
  const auto made = run_command(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout '{}' -out '{}' 2>&1",
      key.string(), certificate.string()));
  ASSERT_EQ(made.status, 0) << made.output;

  asio::io_context loop;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(certificate.string());
  tls.use_private_key_file(key.string(), asio::ssl::context::pem);
  TestHttpServer web(loop, routes, &tls);

  struct Case {
    const char* name;
    const char* host;
    bool trust;
    bool works;
  };
  const Case cases[] = {
      {"trusted_name", "localhost", true, true},
      {"unknown_issuer", "localhost", false, false},
      {"address_not_in_certificate", "127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    // Adds the test's self-signed certificate as a trusted CA.
    if (c.trust) options.extra_ca_file = certificate;
    HttpClient client(loop.get_executor(), options);
    const auto target = fmt::format("https://{}:{}/hello", c.host, web.port());
    if (c.works) {
      EXPECT_EQ(await(loop, client.get(target)).body, "hello world");
    } else {
      EXPECT_THROW(await(loop, client.get(target)), boost::system::system_error);
    }
  }
}

// Random strings built from URL characters either parse into a usable URL or are refused with
// InvalidUrlError; resolving random locations against a parsed base never fails.
TEST(HttpUrls, RandomInputIsParsedOrRefused) {
  std::mt19937 random(4242);
  // Space, the byte 7f and the UTF-8 lead byte c3 push inputs into the refusal paths, while the
  // prefixes steer toward partly valid URLs.
  const std::string alphabet = "hHtTpPsS:/?#@[]%.0123456789abcxyz-_~ \x7f\xc3";
  const std::string prefixes[] = {"", "http://", "https://", "http://[", "http://host:"};
  const auto base = parse_http_url("http://base.example/dir/page");
  for (int round = 0; round < 20000; ++round) {
    // One of the five prefixes, followed by 0 to 23 random characters.
    std::string text = prefixes[random() % 5];
    const auto length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    try {
      const auto parsed = parse_http_url(text);
      EXPECT_TRUE(parsed.scheme == "http" || parsed.scheme == "https") << text;
      EXPECT_FALSE(parsed.host.empty()) << text;
      EXPECT_GT(parsed.port, 0) << text;
      // Every accepted URL has http or https, a non-empty host, a positive port and a target
      // starting with '/'.
      EXPECT_EQ(parsed.target.front(), '/') << text;
    } catch (const InvalidUrlError&) {
    }
    // resolve_url gets every string, including the ones parse_http_url refused.
    EXPECT_NO_THROW(resolve_url(base, text)) << text;
  }
}
