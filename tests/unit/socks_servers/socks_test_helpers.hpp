// Helpers for the SOCKS5 and HTTP client tests: running one coroutine step at a time on a
// loop, raw TCP and UDP clients on 127.0.0.1, a recording output stream, and running curl.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async.hpp"
#include "core/components/socks_servers/socks5_codec.hpp"
#include "core/components/socks_servers/socks5_output_stream.hpp"

namespace socks_test {

using namespace std::chrono_literals;

// Runs `task` on `loop` until it ends (everything else on the loop runs meanwhile) and returns
// its value; rethrows its error; throws when it takes longer than `limit`.
template <typename T>
T await(boost::asio::io_context& loop, common::awaitable<T> task, std::chrono::steady_clock::duration limit = 15s);
void await(boost::asio::io_context& loop, common::awaitable<void> task, std::chrono::steady_clock::duration limit = 15s);

// Lets the loop run for `duration`.
void settle(boost::asio::io_context& loop, std::chrono::steady_clock::duration duration = 100ms);

struct ReadResult {
  std::string data;
  bool eof = false;        // the peer closed the connection
  bool timed_out = false;  // fewer bytes than asked arrived in time
};

common::awaitable<boost::asio::ip::tcp::socket> connect_tcp(int port);
common::awaitable<void> send_all(boost::asio::ip::tcp::socket& socket, std::string data);
// Reads exactly `count` bytes, or what arrived before the end of the stream or the time-out.
common::awaitable<ReadResult> read_exactly(boost::asio::ip::tcp::socket& socket, std::size_t count,
                                           std::chrono::steady_clock::duration timeout = 5s);
// Reads until the peer closes the connection or the time-out passes.
common::awaitable<ReadResult> read_to_end(boost::asio::ip::tcp::socket& socket,
                                          std::chrono::steady_clock::duration timeout = 5s);

// One datagram, or nullopt after the time-out.
struct Datagram {
  std::string data;
  boost::asio::ip::udp::endpoint source;
};
common::awaitable<std::optional<Datagram>> receive_datagram(boost::asio::ip::udp::socket& socket,
                                                            std::chrono::steady_clock::duration timeout = 2s);

// The stand-in for the tunnel dispatcher: records what the servers hand over, and can answer
// as the dispatcher does (CONNECT: write the answer, then close; UDP: one datagram back).
class RecordingOutputStream : public corvane::Socks5OutputStream {
 public:
  struct TcpData {
    corvane::socks5::SocksAddress target;
    std::string data;
  };

  bool on_socks5_udp_data(corvane::SocksUDPConnection& relay, const corvane::socks5::UdpPacket& packet) override;
  void on_socks5_tcp_data(corvane::Socks5Connection& connection, const corvane::socks5::SocksAddress& target,
                          std::string data) override;

  std::vector<corvane::socks5::UdpPacket> udp_packets;
  std::vector<TcpData> tcp_data;
  // When set, each CONNECT chunk is answered with this text and the connection closed.
  std::optional<std::string> tcp_answer;
  // When set, each datagram is answered with one datagram from this address carrying
  // "answer:" and the received payload.
  std::optional<corvane::socks5::SocksAddress> udp_answer_from;
};

// Runs a command through the shell; returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::string& command);

}  // namespace socks_test

#include "socks_test_helpers_impl.hpp"
