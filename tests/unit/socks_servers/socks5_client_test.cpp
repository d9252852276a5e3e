// The SOCKS5 client against our server and against scripted proxies that misbehave.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/components/socks_servers/socks5_client.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "socks_test_helpers.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::socks5;
using namespace socks_test;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Builds a byte string from small integers so that wire messages can be written field by field.
// Each int is narrowed to char, so a value such as 0xFF lands as that single byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// Gives an endpoint on 127.0.0.1. Port 0 lets the system pick a free port, which the proxies and
// servers here then report through port().
tcp::endpoint loopback(int port) { return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}; }

// A proxy that answers the greeting and the command with scripted bytes, each reply written in
// pieces of `piece` bytes, and then keeps the connection open until it is stopped.
class ScriptedProxy {
 public:
  // The acceptor binds at construction, so port() is valid at once. serve() is only spawned here,
  // so it makes progress only while the test runs the loop through await or run_until. A piece of
  // 0 sends each reply in a single write.
  ScriptedProxy(asio::io_context& loop, std::string method_reply, std::string command_reply, std::size_t piece = 0)
      : acceptor_(loop, loopback(0)), method_reply_(std::move(method_reply)), command_reply_(std::move(command_reply)),
        piece_(piece) {
    common::spawn_detached(loop.get_executor(), serve(), "scripted proxy");
  }
  // Closing the acceptor and the client socket makes any pending accept or read in serve() finish
  // with an error, which ends the coroutine. Errors are ignored because either socket may already
  // be closed.
  ~ScriptedProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (client_) client_->close(ignored);
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Holds every byte read from the client, the greeting first and then the command, in arrival
  // order. Tests compare it with the expected wire bytes.
  std::string received;
  // Closes the client connection (the proxy going away).
  void drop_client() {
    boost::system::error_code ignored;
    // Closes from the proxy side the connection that serve() is reading on. This is the control
    // connection the client watches.
    if (client_) client_->close(ignored);
  }

 private:
  // The step is piece_, or the whole length when piece_ is 0. For example, a 10-byte reply with
  // piece_ 1 goes out as ten one-byte writes 20 ms apart, so the client sees it across separate
  // reads and must join them. The pause happens only when piece_ is set.
  common::awaitable<void> write_in_pieces(tcp::socket& socket, const std::string& data) {
    const auto step = piece_ ? piece_ : data.size();
    for (std::size_t offset = 0; offset < data.size(); offset += step) {
      const auto piece = data.substr(offset, step);
      co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
      if (piece_) co_await common::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Accepts a single connection only. It treats the first read as the greeting and the second as
  // the command, answering each with its scripted reply. It then keeps reading until an error, so
  // the connection stays open until the client or the destructor closes it. Each step assumes a
  // whole message arrives in one read.
  common::awaitable<void> serve() {
    boost::system::error_code ec;
    auto accepted = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    if (ec) co_return;
    client_ = socket;
    std::array<char, 1024> chunk;
    auto size = co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    received.append(chunk.data(), size);
    // An empty method reply leaves the client waiting with no answer. The cancellation test
    // depends on this.
    if (method_reply_.empty()) co_return;  // never answers
    co_await write_in_pieces(*socket, method_reply_);
    size = co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    received.append(chunk.data(), size);
    co_await write_in_pieces(*socket, command_reply_);
    while (!ec) co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  }

  tcp::acceptor acceptor_;
  std::string method_reply_;
  std::string command_reply_;
  std::size_t piece_;
  // Shared so that the destructor and drop_client can close the same socket serve() is using.
  std::shared_ptr<tcp::socket> client_;
};

// Runs the task on the loop to completion. It returns the Socks5Error text, or "<no error>" if the
// task finished normally. Any other exception type passes through and fails the test.
std::string error_text(asio::io_context& loop, common::awaitable<void> task) {
  try {
    await(loop, std::move(task));
  } catch (const Socks5Error& error) {
    return error.what();
  }
  return "<no error>";
}

const std::string GOOD_REPLY = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

}  // namespace

// Each faulty answer is tried twice, once with CONNECT and once with UDP ASSOCIATE, each against a
// fresh proxy, since a ScriptedProxy accepts one connection only. Version and method faults give
// the same text for both commands. A non-zero status in the command reply gives a text naming the
// command.
TEST(Socks5Client, ProxyAnswersThatFailTheNegotiation) {
  struct Case {
    const char* fault;
    std::string method_reply;
    std::string command_reply;
    const char* connect_error;
    const char* associate_error;
  };
  const Case cases[] = {
      {"method_reply_version_4", bytes({4, 0}), GOOD_REPLY, "Unsupported proxy server", "Unsupported proxy server"},
      {"password_method_chosen", bytes({5, 2}), GOOD_REPLY, "Unsupported proxy server", "Unsupported proxy server"},
      {"no_acceptable_method", bytes({5, 0xFF}), GOOD_REPLY, "Unsupported proxy server", "Unsupported proxy server"},
      {"command_reply_version_4", bytes({5, 0}), bytes({4, 0, 0, 1, 127, 0, 0, 1, 0, 80}), "Unsupported proxy server",
       "Unsupported proxy server"},
      {"general_failure", bytes({5, 0}), bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "TCP connect failed",
       "UDP associate failed"},
      {"command_not_supported", bytes({5, 0}), bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "TCP connect failed",
       "UDP associate failed"},
      {"bound_address_ipv6", bytes({5, 0}), bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 80}),
       "IPV6 support not implemented", "IPV6 support not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new loop per case, so nothing left over from an earlier case's proxies can run into the
    // next one.
    asio::io_context loop;
    {
      ScriptedProxy proxy(loop, c.method_reply, c.command_reply);
      Socks5Client client(loop.get_executor(), loopback(proxy.port()));
      EXPECT_EQ(error_text(loop, client.connect_tcp({"tracker.example", 80})), c.connect_error);
      // A failed negotiation must never leave the client marked as connected or associated.
      EXPECT_FALSE(client.connected());
    }
    {
      ScriptedProxy proxy(loop, c.method_reply, c.command_reply);
      Socks5Client client(loop.get_executor(), loopback(proxy.port()));
      EXPECT_EQ(error_text(loop, client.associate_udp()), c.associate_error);
      EXPECT_FALSE(client.associated());
    }
  }
}

// Both replies come one byte per write with 20 ms gaps. The command reply's bound address is type
// 3 with length byte 9 for "relay.lan", so the client must read the length before it knows how
// many bytes remain.
TEST(Socks5Client, RepliesSplitIntoSingleBytesAreReadWhole) {
  asio::io_context loop;
  const std::string named_reply = bytes({5, 0, 0, 3, 9}) + "relay.lan" + bytes({0x1F, 0x90});
  ScriptedProxy proxy(loop, bytes({5, 0}), named_reply, 1);
  Socks5Client client(loop.get_executor(), loopback(proxy.port()));
  await(loop, client.connect_tcp({"tracker.example", 80}));
  EXPECT_TRUE(client.connected());
  // What the proxy saw: the greeting offering method 0 only, then CONNECT with the name.
  EXPECT_EQ(proxy.received, bytes({5, 1, 0}) + encode_command_request({5, REQ_CMD_CONNECT, 0, {"tracker.example", 80}}));
}

// Shows the two ways misuse is refused. sendto throws synchronously, while write fails inside its
// coroutine. A client used for CONNECT refuses UDP ASSOCIATE, and a client used for UDP ASSOCIATE
// refuses CONNECT and write.
TEST(Socks5Client, MisuseIsRefused) {
  asio::io_context loop;
  RecordingOutputStream output;
  Socks5Server server(loop.get_executor(), 0, &output);
  server.start();
  {
    Socks5Client client(loop.get_executor(), loopback(server.port()));
    EXPECT_THROW(
        try { client.sendto("x", {"127.0.0.1", 1}); } catch (const Socks5Error& error) {
          EXPECT_STREQ(error.what(), "Not associated yet. First call associate_udp.");
          throw;
        },
        Socks5Error);
    EXPECT_EQ(error_text(loop, client.write("x")), "Not connected yet. First call connect_tcp.");
    await(loop, client.connect_tcp({"peer.example", 6881}));
    // The refusal names the CONNECT target as host:port.
    EXPECT_EQ(error_text(loop, client.associate_udp()), "Client already used for connecting to peer.example:6881");
  }
  {
    Socks5Client client(loop.get_executor(), loopback(server.port()));
    await(loop, client.associate_udp());
    EXPECT_EQ(error_text(loop, client.connect_tcp({"127.0.0.1", 80})), "Client already used for UDP communication");
    EXPECT_EQ(error_text(loop, client.write("x")), "Not connected yet. First call connect_tcp.");
  }
  await(loop, server.stop());
}

TEST(Socks5Client, ConnectStreamCarriesBothWays) {
  asio::io_context loop;
  RecordingOutputStream output;
  output.tcp_answer = "HTTP/1.0 200 OK\r\n\r\nscrape answer";
  Socks5Server server(loop.get_executor(), 0, &output);
  server.start();
  std::string received;
  std::vector<SocksAddress> sources;
  // The callback receives every chunk of data with its source. For a CONNECT stream, the source is
  // the requested target.
  Socks5Client client(loop.get_executor(), loopback(server.port()), [&](std::string data, const SocksAddress& source) {
    received += data;
    sources.push_back(source);
  });
  await(loop, client.connect_tcp({"tracker.example", 8080}));
  await(loop, client.write("GET /scrape HTTP/1.0\r\n\r\n"));
  // Data may arrive in several callbacks, so the test waits until the concatenation equals the
  // whole answer.
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return received == *output.tcp_answer; }));
  EXPECT_EQ(sources.front(), (SocksAddress{"tracker.example", 8080}));
  ASSERT_EQ(output.tcp_data.size(), 1u);
  EXPECT_EQ(output.tcp_data[0].data, "GET /scrape HTTP/1.0\r\n\r\n");
  // The server closed the connection after its answer.
  EXPECT_TRUE(testing_support::run_until(loop, [&] { return !client.connected(); }));
  await(loop, server.stop());
}

// With an empty method reply, the proxy reads the greeting and then goes silent. After 100 ms the
// timer cancels the token, and connect_tcp must end with Cancelled instead of hanging.
TEST(Socks5Client, CancelWhileTheProxyIsSilent) {
  asio::io_context loop;
  ScriptedProxy proxy(loop, "", "");
  Socks5Client client(loop.get_executor(), loopback(proxy.port()));
  common::CancelToken token;
  asio::steady_timer timer(loop, std::chrono::milliseconds(100));
  timer.async_wait([&](const boost::system::error_code&) { token.cancel(); });
  EXPECT_THROW(await(loop, client.connect_tcp({"127.0.0.1", 80}, token)), common::Cancelled);
  EXPECT_FALSE(client.connected());
}

// After the proxy closes the control connection, the client drops the association on its own.
// sendto then throws just as it does before associate_udp.
TEST(Socks5Client, AssociationEndsWhenTheProxyDropsTheControlConnection) {
  asio::io_context loop;
  ScriptedProxy proxy(loop, bytes({5, 0}), GOOD_REPLY);
  Socks5Client client(loop.get_executor(), loopback(proxy.port()));
  await(loop, client.associate_udp());
  EXPECT_TRUE(client.associated());
  proxy.drop_client();
  EXPECT_TRUE(testing_support::run_until(loop, [&] { return !client.associated(); }));
  EXPECT_THROW(client.sendto("x", {"127.0.0.1", 1}), Socks5Error);
}
