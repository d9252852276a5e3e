// The real core's local SOCKS5 servers as a client meets them: five servers on 127.0.0.1 that
// speak RFC 1928 to raw clients and to curl, and survive malformed input. Until tunnels exist
// they have no output stream, so what a client sends through them goes nowhere.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "harness/core.hpp"

using namespace e2e;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// The ports from the core's line "Socks listen port: [p1, p2, p3, p4, p5]".
std::vector<int> socks_ports(const std::string& output) {
  static const std::regex line(R"(Socks listen port: \[(\d+), (\d+), (\d+), (\d+), (\d+)\])");
  std::smatch match;
  std::vector<int> ports;
  if (!std::regex_search(output, match, line)) return ports;
  for (std::size_t i = 1; i < match.size(); ++i) ports.push_back(std::stoi(match[i]));
  return ports;
}

// A client whose reads give up after two seconds of silence.
class RawClient {
 public:
  explicit RawClient(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  }
  void send(const std::string& data) { asio::write(socket_, asio::buffer(data)); }
  // Up to `count` bytes: fewer when the server closed the connection or went quiet.
  std::string receive(std::size_t count) {
    std::string data;
    while (data.size() < count) {
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      // Wait long for the first bytes, briefly for more.
      if (::poll(&ready, 1, data.empty() ? 2000 : 300) <= 0) break;
      char chunk[512];
      const auto received = ::recv(socket_.native_handle(), chunk, std::min(sizeof(chunk), count - data.size()), 0);
      if (received <= 0) {
        closed_ = true;
        break;
      }
      data.append(chunk, static_cast<std::size_t>(received));
    }
    return data;
  }
  bool closed() const { return closed_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  bool closed_ = false;
};

int run_status(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SocksServers, RealCoreServesFiveSocks5ServersOnLoopback) {
  TestDirectory dir("socks");
  // The overlay and its communities play no part here.
  CoreProcess core({.root_state_dir = dir.path(), .config_text = "[vorn]\nenabled = False\n"});
  core.wait_for_api_port();
  const auto ports = socks_ports(core.output());
  ASSERT_EQ(ports.size(), 5u) << core.output();

  const std::string fake_bound = bytes({1, 127, 0, 0, 1, 0x04, 0x39});
  for (const int port : ports) {
    SCOPED_TRACE(port);
    RawClient client(port);
    client.send(bytes({5, 2, 2, 0}));
    EXPECT_EQ(client.receive(2), bytes({5, 0}));
    client.send(bytes({5, 1, 0, 3, 15}) + "tracker.example" + bytes({0, 80}));
    EXPECT_EQ(client.receive(10), bytes({5, 0, 0}) + fake_bound);
  }

  // Malformed greetings and requests on the first server: answered or closed, never a crash.
  struct Case {
    const char* fault;
    std::string greeting;
    std::string request;
    std::string answer;
    bool closed;
  };
  const Case cases[] = {
      {"password_only", bytes({5, 1, 2}), "", bytes({5, 0xFF}), true},
      {"socks4_greeting", bytes({4, 1, 0}), "", "", true},
      {"ipv6_target", bytes({5, 1, 0}), bytes({5, 1, 0, 4}) + std::string(16, '\0') + bytes({0, 80}),
       bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), false},
      {"unknown_command", bytes({5, 1, 0}), bytes({5, 9, 0, 1, 127, 0, 0, 1, 0, 80}),
       bytes({5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), false},
      {"garbage_address_type", bytes({5, 1, 0}), bytes({5, 1, 0, 0xEE, 1, 2, 3}),
       bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    RawClient client(ports[0]);
    client.send(c.greeting + c.request);
    EXPECT_EQ(client.receive(c.answer.size() + 1), c.answer);
    EXPECT_EQ(client.closed(), c.closed);
  }

  // UDP ASSOCIATE: the relay is on the loopback interface; a datagram goes in and, with no
  // tunnel behind the server, nothing comes back.
  RawClient control(ports[0]);
  control.send(bytes({5, 1, 0}) + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  const auto reply = control.receive(12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(reply.substr(0, 9), bytes({5, 0, 5, 0, 0, 1, 127, 0, 0}));
  EXPECT_EQ(static_cast<std::uint8_t>(reply[9]), 1);
  const auto relay_port = static_cast<unsigned short>(static_cast<std::uint8_t>(reply[10]) << 8 |
                                                      static_cast<std::uint8_t>(reply[11]));
  asio::io_context io;
  asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp.send_to(asio::buffer(bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x1A, 0xE1}) + "d1:ad2:id20:"),
              asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), relay_port));

  // curl gets through the negotiation (a refused handshake would end it at once with an
  // error of its own); its request then waits for an answer that only a tunnel could bring.
  const auto curl_status = run_status("curl -q -s -o /dev/null --max-time 2 --socks5-hostname 127.0.0.1:" +
                                      std::to_string(ports[0]) + " http://tracker.example/announce");
  EXPECT_EQ(curl_status, 28) << "28 is curl's time-out";

  EXPECT_TRUE(core.running());
  EXPECT_EQ(core.terminate(), 0);
}
