// The local SOCKS5 server over real sockets on 127.0.0.1: curl as a CONNECT client, our own
// client for UDP ASSOCIATE, raw bytes for malformed and split requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <random>

#include "core/components/socks_servers/local_socket_owner.hpp"
#include "core/components/socks_servers/socks5_client.hpp"
#include "core/components/socks_servers/socks5_connection.hpp"
#include "core/components/socks_servers/socks5_server.hpp"
#include "core/components/socks_servers/socks5_udp_connection.hpp"
#include "socks_test_helpers.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using namespace corvane::socks5;
using namespace socks_test;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Builds a byte string from small integers; each value is narrowed to one char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// Version 5, one method offered, method 0. The server's acceptance below is version 5 with method
// 0.
const std::string GREETING = bytes({5, 1, 0});
const std::string ACCEPTED_METHOD = bytes({5, 0});

// Every test gets a new loop, a recording output stream and a server on a system-chosen port.
// TearDown stops the server only if the test has not already reset the pointer.
class Socks5ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<Socks5Server>(loop.get_executor(), 0, &output);
    server->start();
    ASSERT_GT(server->port(), 0);
  }
  void TearDown() override {
    if (server) await(loop, server->stop());
  }

  // A raw client that finished the method negotiation.
  tcp::socket negotiated_client() {
    // Connects, sends the greeting, and checks the two-byte method reply. The returned socket is
    // ready for a command.
    auto socket = await(loop, connect_tcp(server->port()));
    await(loop, send_all(socket, GREETING));
    EXPECT_EQ(await(loop, read_exactly(socket, 2)).data, ACCEPTED_METHOD);
    return socket;
  }

  // Sends a command and reads the reply of a given IPv4 bound address (10 bytes).
  std::string command(tcp::socket& socket, const std::string& request) {
    await(loop, send_all(socket, request));
    return await(loop, read_exactly(socket, 10)).data;
  }

  // Runs a shell command while the loop serves the server.
  CommandResult run_beside_loop(const std::string& command_line) {
    // run_command blocks, so it runs on another thread while this thread runs the loop. Without
    // this, the server could not answer curl. After the 30 s limit, result.get() waits for the
    // command to finish anyway.
    auto result = std::async(std::launch::async, [command_line] { return run_command(command_line); });
    testing_support::run_until(loop, [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30s);
    return result.get();
  }

  asio::io_context loop;
  RecordingOutputStream output;
  std::unique_ptr<Socks5Server> server;
};

}  // namespace

// curl speaks RFC 1928 to the server; the request bytes reach the output stream with the
// target, and the output stream's answer reaches curl.
TEST_F(Socks5ServerTest, CurlConnectsThroughTheServer) {
  ASSERT_EQ(run_command("command -v curl >/dev/null").status, 0) << "curl is missing (scripts/install-deps)";
  output.tcp_answer = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\nover the proxy";
  struct Case {
    const char* option;
    const char* url;
    SocksAddress target;
  };
  // --socks5-hostname leaves name resolution to the proxy; --socks5 sends an address.
  const Case cases[] = {
      {"--socks5-hostname", "http://tracker.example:8080/announce?x=1", {"tracker.example", 8080}},
      {"--socks5", "http://127.0.0.1:9/scrape", {"127.0.0.1", 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    output.tcp_data.clear();
    // stderr is merged into the captured output, so a curl error message shows up in the failure
    // text.
    const auto result = run_beside_loop(fmt::format("curl -q -sS --max-time 20 {} 127.0.0.1:{} '{}' 2>&1", c.option,
                                                    server->port(), c.url));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "over the proxy");
    ASSERT_EQ(output.tcp_data.size(), 1u);
    EXPECT_EQ(output.tcp_data[0].target, c.target);
    const auto path = std::string(c.url).substr(std::string(c.url).find('/', 8));
    EXPECT_TRUE(output.tcp_data[0].data.starts_with("GET " + path + " HTTP/1.1\r\n")) << output.tcp_data[0].data;
  }
  // The answered connections were closed and left the server.
  EXPECT_TRUE(testing_support::run_until(loop, [&] { return server->sessions().empty(); }));
}

// How the server answers greetings: method 0 among others is chosen; without it, or with
// another version, the connection is closed.
TEST_F(Socks5ServerTest, MethodNegotiation) {
  // For closed cases, read_to_end collects whatever reply arrives before EOF; socks4_version
  // expects none at all. For open cases, exactly two bytes must arrive, then 100 ms of silence.
  // The open sockets are kept in `open` so that their sessions still exist at the final count.
  struct Case {
    const char* fault;
    std::string greeting;
    std::string reply;  // then the connection stays open
    bool closed;
  };
  const Case cases[] = {
      {"anonymous_only", bytes({5, 1, 0}), bytes({5, 0}), false},
      {"password_and_anonymous", bytes({5, 2, 2, 0}), bytes({5, 0}), false},
      {"password_only", bytes({5, 1, 2}), bytes({5, 0xFF}), true},
      {"no_methods", bytes({5, 0}), bytes({5, 0xFF}), true},
      {"socks4_version", bytes({4, 1, 0}), "", true},
  };
  std::vector<tcp::socket> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto socket = await(loop, connect_tcp(server->port()));
    await(loop, send_all(socket, c.greeting));
    if (c.closed) {
      const auto read = await(loop, read_to_end(socket));
      EXPECT_EQ(read.data, c.reply);
      EXPECT_TRUE(read.eof);
    } else {
      EXPECT_EQ(await(loop, read_exactly(socket, 2)).data, c.reply);
      EXPECT_TRUE(await(loop, read_exactly(socket, 1, 100ms)).timed_out);
      open.push_back(std::move(socket));
    }
  }
  // The two sessions left are anonymous_only and password_and_anonymous.
  EXPECT_TRUE(testing_support::run_until(loop, [&] { return server->sessions().size() == 2; }));
}

// Replies to each command, and what the connection accepts afterwards.
TEST_F(Socks5ServerTest, CommandReplies) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    Socks5Connection::ConnectionState state;
  };
  const std::string fake_bound = bytes({1, 127, 0, 0, 1, 0x04, 0x39});  // 127.0.0.1:1081
  const std::string unspecified = bytes({1, 0, 0, 0, 0, 0, 0});
  const Case cases[] = {
      {"connect", encode_command_request({5, REQ_CMD_CONNECT, 0, {"peer.example", 6881}}), bytes({5, 0, 0}) + fake_bound,
       Socks5Connection::ConnectionState::PROXY_REQUEST_RECEIVED},
      {"bind", encode_command_request({5, REQ_CMD_BIND, 0, {"127.0.0.1", 0}}), bytes({5, 0, 0}) + fake_bound,
       Socks5Connection::ConnectionState::PROXY_REQUEST_ACCEPTED},
      {"unknown_command", encode_command_request({5, 9, 0, {"127.0.0.1", 80}}), bytes({5, 7, 0}) + unspecified,
       Socks5Connection::ConnectionState::CONNECTED},
      {"ipv6_target", bytes({5, 1, 0, 4}) + std::string(16, '\0') + bytes({0, 80}), bytes({5, 8, 0}) + unspecified,
       Socks5Connection::ConnectionState::CONNECTED},
      {"unknown_address_type", bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), bytes({5, 8, 0}) + unspecified,
       Socks5Connection::ConnectionState::CONNECTED},
      {"host_not_utf8", bytes({5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}), bytes({5, 7, 0}) + unspecified,
       Socks5Connection::ConnectionState::CONNECTED},
      {"command_version_4", encode_command_request({4, REQ_CMD_CONNECT, 0, {"127.0.0.1", 80}}),
       bytes({5, 7, 0}) + unspecified, Socks5Connection::ConnectionState::CONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = negotiated_client();
    EXPECT_EQ(command(socket, c.request), c.reply);
    // The session is looked up only once it exists. back() is the newest session, which belongs to
    // this case.
    ASSERT_TRUE(testing_support::run_until(loop, [&] { return !server->sessions().empty(); }));
    EXPECT_EQ(server->sessions().back()->state(), c.state);
    if (c.state == Socks5Connection::ConnectionState::CONNECTED) {
      // A refused command leaves the connection ready for another one.
      EXPECT_EQ(command(socket, encode_command_request({5, REQ_CMD_CONNECT, 0, {"127.0.0.1", 80}})),
                bytes({5, 0, 0}) + fake_bound);
    }
    // Waiting until no sessions remain ensures that the next case's back() is its own session.
    socket.close();
    ASSERT_TRUE(testing_support::run_until(loop, [&] { return server->sessions().empty(); }));
  }
}

TEST_F(Socks5ServerTest, CommandSplitOverTwoSegmentsIsHandledOnceComplete) {
  auto socket = negotiated_client();
  const auto request = encode_command_request({5, REQ_CMD_CONNECT, 0, {"tracker.example", 80}});
  // The first 7 bytes are the header, type 3, the length byte and two letters of the name. Until
  // the rest arrives, the server must not answer.
  await(loop, send_all(socket, request.substr(0, 7)));
  EXPECT_TRUE(await(loop, read_exactly(socket, 1, 200ms)).timed_out);
  await(loop, send_all(socket, request.substr(7) + "GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(await(loop, read_exactly(socket, 10)).data, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x39}));
  // Bytes that came with the request's second half are the first CONNECT chunk.
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return output.tcp_data.size() == 1; }));
  EXPECT_EQ(output.tcp_data[0].target, (SocksAddress{"tracker.example", 80}));
  EXPECT_EQ(output.tcp_data[0].data, "GET / HTTP/1.0\r\n\r\n");
}

TEST_F(Socks5ServerTest, EachChunkAfterConnectReachesTheOutputStreamWithTheTarget) {
  auto socket = negotiated_client();
  command(socket, encode_command_request({5, REQ_CMD_CONNECT, 0, {"127.0.0.1", 6969}}));
  // Each chunk is awaited before the next is sent, so each one shows up as its own entry tagged
  // with the CONNECT target.
  for (const auto* chunk : {"first", "second", "third"}) {
    const auto before = output.tcp_data.size();
    await(loop, send_all(socket, chunk));
    ASSERT_TRUE(testing_support::run_until(loop, [&] { return output.tcp_data.size() == before + 1; }));
    EXPECT_EQ(output.tcp_data.back().data, chunk);
    EXPECT_EQ(output.tcp_data.back().target, (SocksAddress{"127.0.0.1", 6969}));
  }
}

TEST_F(Socks5ServerTest, WithoutOutputStreamTrafficIsDroppedAndTheConnectionStays) {
  // Set before any client connects, so every session in this test runs without an output stream.
  server->set_output_stream(nullptr);
  auto socket = negotiated_client();
  command(socket, encode_command_request({5, REQ_CMD_CONNECT, 0, {"127.0.0.1", 80}}));
  await(loop, send_all(socket, "GET / HTTP/1.1\r\n\r\n"));
  settle(loop);
  EXPECT_TRUE(output.tcp_data.empty());
  ASSERT_EQ(server->sessions().size(), 1u);
  EXPECT_FALSE(server->sessions()[0]->closed());

  // UDP too: the relay works but drops what it cannot hand on.
  Socks5Client client(loop.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), server->port()));
  await(loop, client.associate_udp());
  // true only shows that the client sent the datagram. What the relay does with it is checked
  // through udp_packets.
  EXPECT_TRUE(client.sendto("dropped", {"127.0.0.1", 6881}));
  settle(loop);
  EXPECT_TRUE(output.udp_packets.empty());
}

TEST_F(Socks5ServerTest, BytesAfterUdpAssociateOnTheTcpStreamAreThrownAway) {
  auto socket = negotiated_client();
  // The lambda coroutine is created and awaited in the same statement, so its reference to socket
  // stays valid.
  const auto reply = await(loop, [&]() -> common::awaitable<std::string> {
    auto request = encode_command_request({5, REQ_CMD_UDP_ASSOCIATE, 0, {"0.0.0.0", 0}});
    co_await send_all(socket, std::move(request));
    auto reply = co_await read_exactly(socket, 10);
    co_return reply.data;
  }());
  ASSERT_EQ(reply.substr(0, 3), bytes({5, 0, 0}));
  // After UDP ASSOCIATE, extra bytes on the TCP stream must neither be forwarded nor close the
  // control connection.
  await(loop, send_all(socket, "unexpected"));
  settle(loop);
  EXPECT_TRUE(output.tcp_data.empty());
  ASSERT_EQ(server->sessions().size(), 1u);
  EXPECT_FALSE(server->sessions()[0]->closed());
}

// Our own client through UDP ASSOCIATE: datagrams reach the output stream, answers sent through
// the relay reach the client's callback with their source.
TEST_F(Socks5ServerTest, UdpAssociateRelaysBothWays) {
  // With this set, the recording stream answers each datagram, as the assertions below show: the
  // data prefixed with "answer:", sent from this address.
  output.udp_answer_from = SocksAddress{"127.0.0.1", 51413};
  std::vector<std::pair<std::string, SocksAddress>> received;
  Socks5Client client(loop.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), server->port()),
                      [&](std::string data, const SocksAddress& source) { received.emplace_back(data, source); });
  await(loop, client.associate_udp());
  EXPECT_TRUE(client.associated());
  // A second association request on the same client must succeed and leave the existing one in
  // place.
  await(loop, client.associate_udp());  // a second call changes nothing

  EXPECT_TRUE(client.sendto("announce", {"tracker.example", 6969}));
  EXPECT_TRUE(client.sendto("ping", {"127.0.0.1", 6881}));
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return received.size() == 2; }));
  ASSERT_EQ(output.udp_packets.size(), 2u);
  EXPECT_EQ(output.udp_packets[0].destination, (SocksAddress{"tracker.example", 6969}));
  EXPECT_EQ(output.udp_packets[0].data, "announce");
  EXPECT_EQ(output.udp_packets[1].destination, (SocksAddress{"127.0.0.1", 6881}));
  EXPECT_EQ(received[0], std::make_pair(std::string("answer:announce"), SocksAddress{"127.0.0.1", 51413}));
  EXPECT_EQ(received[1].first, "answer:ping");

  // The relay listens on the loopback interface.
  ASSERT_EQ(server->sessions().size(), 1u);
  auto* relay = server->sessions()[0]->udp_connection();
  ASSERT_NE(relay, nullptr);
  ASSERT_TRUE(relay->remote_udp_address().has_value());
  EXPECT_TRUE(relay->remote_udp_address()->address().is_loopback());
}

// A UDP ASSOCIATE naming 0.0.0.0:0 binds the relay to the first sender; other senders, cut
// datagrams, fragments and datagrams without a destination are dropped.
TEST_F(Socks5ServerTest, UdpRelayTakesDatagramsOnlyFromItsClient) {
  auto control = negotiated_client();
  const auto reply = command(control, encode_command_request({5, REQ_CMD_UDP_ASSOCIATE, 0, {"0.0.0.0", 0}}));
  const auto bound = decode_command_reply(reply);
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(bound.value.bound.host, "127.0.0.1");
  const udp::endpoint relay(asio::ip::make_address_v4(bound.value.bound.host), bound.value.bound.port);

  udp::socket first(loop, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket second(loop, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto datagram = [](std::uint8_t fragment, const std::string& host, const std::string& data) {
    return bytes({0, 0, fragment}) + encode_address({host, 6881}) + data;
  };
  auto* relay_object = server->sessions()[0]->udp_connection();
  ASSERT_NE(relay_object, nullptr);
  // With no client address learnt yet, the relay has nowhere to send and reports false.
  EXPECT_FALSE(relay_object->send_datagram("nowhere to go yet"));

  first.send_to(asio::buffer(datagram(0, "127.0.0.1", "from first")), relay);
  // Waiting here ensures that the relay has learnt first's address before second sends. Otherwise
  // second could take the relay.
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return output.udp_packets.size() == 1; }));
  second.send_to(asio::buffer(datagram(0, "127.0.0.1", "from second")), relay);
  first.send_to(asio::buffer(datagram(1, "127.0.0.1", "fragment one")), relay);
  // Type 3 with length byte 0 is an empty host, which counts as no destination.
  first.send_to(asio::buffer(bytes({0, 0, 0, 3, 0, 0x1A, 0xE1}) + "no destination"), relay);
  first.send_to(asio::buffer(bytes({0, 0, 0, 4, 1, 2})), relay);  // cut and of an unsupported type
  first.send_to(asio::buffer(std::string()), relay);
  first.send_to(asio::buffer(datagram(0, "peer.example", "still served")), relay);
  // The wait stops at the second accepted datagram. settle then gives any wrongly accepted
  // datagram time to show up before the count is checked again.
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return output.udp_packets.size() == 2; }));
  settle(loop);
  ASSERT_EQ(output.udp_packets.size(), 2u);
  EXPECT_EQ(output.udp_packets[0].data, "from first");
  EXPECT_EQ(output.udp_packets[1].data, "still served");
  EXPECT_EQ(output.udp_packets[1].destination, (SocksAddress{"peer.example", 6881}));

  // Answers go to the learnt address.
  EXPECT_EQ(relay_object->remote_udp_address(), first.local_endpoint());
  // The relay sends the encoded packet as given to the learnt address, and it arrives from the
  // relay's own endpoint.
  EXPECT_TRUE(relay_object->send_datagram(encode_udp_packet({0, 0, {"127.0.0.1", 1}, "back"})));
  const auto answer = await(loop, receive_datagram(first));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->source, relay);
  EXPECT_EQ(decode_udp_packet(answer->data).value.data, "back");
}

TEST_F(Socks5ServerTest, UdpRelayHonoursTheClientPortNamedInTheRequest) {
  udp::socket named(loop, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket other(loop, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto control = negotiated_client();
  const auto reply = decode_command_reply(command(
      control, encode_command_request({5, REQ_CMD_UDP_ASSOCIATE, 0, {"0.0.0.0", named.local_endpoint().port()}})));
  ASSERT_TRUE(reply.ok());
  const udp::endpoint relay(asio::ip::address_v4::loopback(), reply.value.bound.port);
  const auto datagram = encode_udp_packet({0, 0, {"127.0.0.1", 6881}, "x"});
  other.send_to(asio::buffer(datagram), relay);
  named.send_to(asio::buffer(datagram), relay);
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return output.udp_packets.size() == 1; }));
  settle(loop);
  EXPECT_EQ(output.udp_packets.size(), 1u);
  EXPECT_EQ(server->sessions()[0]->udp_connection()->remote_udp_address(), named.local_endpoint());
}

// Two negotiated clients; staying also opens a UDP relay. The relay is held through
// shared_from_this so it can still be inspected after stop. sessions()[1] is staying's session.
TEST_F(Socks5ServerTest, LostClientsLeaveAndStopClosesTheRest) {
  auto leaving = negotiated_client();
  auto staying = negotiated_client();
  command(staying, encode_command_request({5, REQ_CMD_UDP_ASSOCIATE, 0, {"0.0.0.0", 0}}));
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return server->sessions().size() == 2; }));
  auto relay = server->sessions()[1]->udp_connection()->shared_from_this();

  leaving.close();
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return server->sessions().size() == 1; }));

  // stop must end the remaining session, close its socket so the client sees EOF, and detach the
  // relay from its connection.
  await(loop, server->stop());
  EXPECT_TRUE(server->sessions().empty());
  EXPECT_TRUE(await(loop, read_to_end(staying)).eof);
  EXPECT_EQ(relay->connection(), nullptr);  // the relay closed with its connection
  // The listener is gone.
  EXPECT_THROW(await(loop, connect_tcp(server->port())), boost::system::system_error);
  // Reset so that TearDown does not stop the server a second time.
  server.reset();
}

// Random byte streams, some after a valid greeting, never stop the server from serving the
// next well-behaved client; every connection leaves when its client goes.
TEST_F(Socks5ServerTest, RandomByteStreamsNeverBreakTheServer) {
  // A fixed seed. Odd rounds start with a valid greeting, and rounds 1, 5, 9 and so on also add a
  // CONNECT. Then up to 299 random bytes follow.
  std::mt19937 random(97531);
  for (int round = 0; round < 200; ++round) {
    std::string stream = round % 2 ? GREETING : "";
    if (round % 4 == 1) stream += encode_command_request({5, REQ_CMD_CONNECT, 0, {"127.0.0.1", 80}});
    const auto length = random() % 300;
    for (std::size_t i = 0; i < length; ++i) stream += static_cast<char>(random());
    auto socket = await(loop, connect_tcp(server->port()));
    await(loop, send_all(socket, stream));
    // Drains whatever the server answers, waiting 5 ms. The socket closes when it goes out of
    // scope at the end of the round.
    await(loop, read_exactly(socket, 1024, 5ms));
  }
  // All 200 sessions must leave once their clients have gone, before a normal client is tried.
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return server->sessions().empty(); }));
  auto socket = negotiated_client();
  EXPECT_EQ(command(socket, encode_command_request({5, REQ_CMD_CONNECT, 0, {"127.0.0.1", 80}})),
            bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x39}));
}

// ---- other local users

namespace {

constexpr uid_t NOBODY = 65534;

// Runs `body` in a child process that acts as user `nobody` while the loop keeps serving; the
// child's exit status (its answer), or -1. The child uses plain system calls only.
int as_other_user(asio::io_context& loop, const std::function<int()>& body) {
  // The group is switched before the user, because once the user is no longer root the group
  // cannot be changed. Exit code 100 means the switch failed. The parent polls waitpid with
  // WNOHANG inside run_until, so the server keeps running, for at most 20 s.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = -1;
  testing_support::run_until(loop, [&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
  // A child that did not exit normally, or was not reaped in time, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int loopback_socket(int type, std::uint16_t port_to_connect = 0) {
  const int fd = ::socket(AF_INET, type, 0);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (port_to_connect) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_to_connect);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  }
  return fd;
}

}  // namespace

// Another user of the machine gets nothing from the server: not even a method reply.
TEST_F(Socks5ServerTest, ClientsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const auto port = static_cast<std::uint16_t>(server->port());
  // Child results: 2 means the connect failed, 1 means any reply byte came back, and 0 means
  // nothing came back.
  const int answer = as_other_user(loop, [port] {
    const int fd = loopback_socket(SOCK_STREAM, port);
    if (fd < 0) return 2;
    ::send(fd, "\x05\x01\x00", 3, 0);
    char reply[2];
    return ::recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0;  // 0: closed without a word
  });
  EXPECT_EQ(answer, 0);
  // The refused connection must leave no session behind.
  EXPECT_TRUE(server->sessions().empty());
  // The server's own user is still served.
  auto control = negotiated_client();
  EXPECT_EQ(server->sessions().size(), 1u);
}

// A UDP relay opened with 0.0.0.0:0 is not taken by another user's datagram sent first.
TEST_F(Socks5ServerTest, AnotherUsersDatagramDoesNotTakeTheRelay) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto control = negotiated_client();
  const auto reply = decode_command_reply(command(control, encode_command_request({5, REQ_CMD_UDP_ASSOCIATE, 0, {"0.0.0.0", 0}})));
  ASSERT_TRUE(reply.ok());
  const auto relay_port = reply.value.bound.port;
  const auto datagram = encode_udp_packet({0, 0, {"127.0.0.1", 6881}, "from another user"});
  // The forked child works on its own copy of the parent's memory, so datagram stays valid there.
  // The child sends three datagrams before any of the server user's own.
  const int sent = as_other_user(loop, [relay_port, &datagram] {
    const int fd = loopback_socket(SOCK_DGRAM, relay_port);
    if (fd < 0) return 2;
    for (int i = 0; i < 3; ++i) ::send(fd, datagram.data(), datagram.size(), 0);
    return 0;
  });
  ASSERT_EQ(sent, 0);
  // After 200 ms, none of the other user's datagrams may have been forwarded, and the relay must
  // still have no client address.
  settle(loop, 200ms);
  EXPECT_TRUE(output.udp_packets.empty());
  auto* relay = server->sessions()[0]->udp_connection();
  EXPECT_FALSE(relay->remote_udp_address().has_value());

  udp::socket own(loop, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The server user's first datagram is then accepted and becomes the relay's client address.
  own.send_to(asio::buffer(encode_udp_packet({0, 0, {"127.0.0.1", 6881}, "own"})),
              udp::endpoint(asio::ip::address_v4::loopback(), relay_port));
  ASSERT_TRUE(testing_support::run_until(loop, [&] { return output.udp_packets.size() == 1; }));
  EXPECT_EQ(output.udp_packets[0].data, "own");
  EXPECT_EQ(relay->remote_udp_address(), own.local_endpoint());
}

TEST(SocketTable, RowsOfTheKernelTablesAreRead) {
  using corvane::socket_table::parse_row;
  // Addresses in these rows are hex of the address bytes as stored, so "0100007F" gives
  // 0x7f000001. Ports are plain hex: 1F90 is 8080 and C350 is 50000. The uid is a later decimal
  // column.
  const auto v4 = parse_row("   3: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->local_ip, 0x7f000001u);
  EXPECT_EQ(v4->local_port, 8080);
  EXPECT_EQ(v4->remote_port, 50000);
  EXPECT_EQ(v4->uid, 1000u);
  // An IPv4-mapped IPv6 address is read as its IPv4 address.
  const auto mapped = parse_row("  0: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 07 "
                                "00000000:00000000 00:00000000 00000000     0        0 1 2");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->local_ip, 0x7f000001u);
  const auto any6 = parse_row("  0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 07 "
                              "00000000:00000000 00:00000000 00000000   7        0 1 2");
  ASSERT_TRUE(any6);
  EXPECT_EQ(any6->local_ip, 0u);
  EXPECT_EQ(any6->uid, 7u);
  // Rejected: the table's header line, an IPv6 address that is not IPv4-mapped, a local address
  // without a port, and an empty line.
  for (const char* bad : {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid",
                          "  0: 20010DB8000000000000000000000001:1F90 00000000000000000000000000000000:0000 07 0:0 0:0 0 0",
                          "  0: 0100007F 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000", ""}) {
    EXPECT_FALSE(parse_row(bad)) << bad;
  }
}
