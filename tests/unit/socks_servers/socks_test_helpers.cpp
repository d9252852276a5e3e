/*
 * Gives the SOCKS tests coroutine helpers that all run on one io_context: waiting for a task,
 * connecting and writing over loopback TCP, and reading TCP or UDP with a time-out. Every read
 * helper first builds a ReadTimer on its socket, which cancels the pending operation when the
 * time-out passes; the timer's flag then tells a time-out apart from the peer closing.
 * RecordingOutputStream records what the servers hand over and, when its options are set, answers
 * on the same connection or relay. run_command runs a shell command and collects its output and
 * exit status.
 */
#include "socks_test_helpers.hpp"

#include <cstdio>
#include <sys/wait.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/components/socks_servers/socks5_connection.hpp"
#include "core/components/socks_servers/socks5_udp_connection.hpp"

namespace socks_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

void await(boost::asio::io_context& loop, common::awaitable<void> task, std::chrono::steady_clock::duration limit) {
  testing_support::run_to_completion(loop, std::move(task), limit);
}

void settle(boost::asio::io_context& loop, std::chrono::steady_clock::duration duration) {
  // The predicate never returns true, so only the duration ends the wait.
  testing_support::run_until(loop, [] { return false; }, duration);
}

common::awaitable<tcp::socket> connect_tcp(int port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                                asio::use_awaitable);
  co_return socket;
}

common::awaitable<void> send_all(tcp::socket& socket, std::string data) {
  // async_write keeps going until all of data is sent; data lives in the coroutine frame, so the
  // buffer stays valid while suspended.
  co_await asio::async_write(socket, asio::buffer(data), asio::use_awaitable);
}

namespace {

// Cancels the socket's pending operations when the time-out passes.
template <typename Socket>
class ReadTimer {
 public:
  // The flag is shared with the handler so it stays valid even after the timer is gone; the socket
  // is captured by reference, so it must outlive the timer.
  ReadTimer(Socket& socket, std::chrono::steady_clock::duration timeout)
      : timer_(socket.get_executor(), timeout), fired_(std::make_shared<bool>(false)) {
    timer_.async_wait([&socket, fired = fired_](const boost::system::error_code& ec) {
      // An error means the timer was cancelled, normally by the destructor after the read ended,
      // so the socket is left alone.
      if (ec) return;
      *fired = true;
      socket.cancel();
    });
  }
  // Cancelling here keeps a later expiry from cancelling some later operation on the same socket.
  ~ReadTimer() { timer_.cancel(); }
  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

}  // namespace

common::awaitable<ReadResult> read_exactly(tcp::socket& socket, std::size_t count,
                                           std::chrono::steady_clock::duration timeout) {
  ReadTimer timer(socket, timeout);
  ReadResult result;
  result.data.resize(count);
  boost::system::error_code ec;
  // redirect_error stores failures in ec instead of throwing; on time-out or end of stream,
  // received holds only the bytes that did arrive.
  const auto received = co_await asio::async_read(socket, asio::buffer(result.data), asio::redirect_error(asio::use_awaitable, ec));
  // Asking for 10 bytes when the peer sends 4 and closes leaves data of size 4 with eof true.
  result.data.resize(received);
  result.timed_out = timer.fired();
  // Any error the timer did not cause counts as eof, not only end of stream.
  result.eof = ec && !result.timed_out;
  co_return result;
}

common::awaitable<ReadResult> read_to_end(tcp::socket& socket, std::chrono::steady_clock::duration timeout) {
  ReadTimer timer(socket, timeout);
  ReadResult result;
  std::array<char, 4096> chunk;
  while (true) {
    boost::system::error_code ec;
    const auto received =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes from the last read are kept even when that read also reported an error.
    result.data.append(chunk.data(), received);
    if (ec) {
      result.timed_out = timer.fired();
      // The loop ends only on an error, so eof is true whenever the timer did not fire.
      result.eof = !result.timed_out;
      co_return result;
    }
  }
}

common::awaitable<std::optional<Datagram>> receive_datagram(udp::socket& socket, std::chrono::steady_clock::duration timeout) {
  ReadTimer timer(socket, timeout);
  // 65536 bytes holds the largest possible UDP payload, so no datagram is cut short.
  std::array<char, 65536> buffer;
  Datagram datagram;
  boost::system::error_code ec;
  const auto received = co_await socket.async_receive_from(asio::buffer(buffer), datagram.source,
                                                           asio::redirect_error(asio::use_awaitable, ec));
  // A time-out and any other receive error both give nullopt.
  if (ec) co_return std::nullopt;
  datagram.data.assign(buffer.data(), received);
  co_return datagram;
}

bool RecordingOutputStream::on_socks5_udp_data(corvane::SocksUDPConnection& relay,
                                               const corvane::socks5::UdpPacket& packet) {
  udp_packets.push_back(packet);
  if (udp_answer_from)
    relay.send_datagram(corvane::socks5::encode_udp_packet({0, 0, *udp_answer_from, "answer:" + packet.data}));
  // Returns true whether or not an answer was sent.
  return true;
}

void RecordingOutputStream::on_socks5_tcp_data(corvane::Socks5Connection& connection,
                                               const corvane::socks5::SocksAddress& target, std::string data) {
  tcp_data.push_back({target, data});
  if (!tcp_answer) return;
  // The answer is written by a detached coroutine that holds a shared_ptr from shared_from_this,
  // keeping the connection alive until it is written and closed; the answer text is copied in.
  common::spawn_detached(
      connection.executor(),
      [](std::shared_ptr<corvane::Socks5Connection> connection, std::string answer) -> common::awaitable<void> {
        co_await connection->write(std::move(answer));
        connection->close("answered");
      }(connection.shared_from_this(), *tcp_answer),
      "test answer");
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  // If popen fails, status stays -1 and output stays empty.
  if (!pipe) return result;
  std::array<char, 4096> chunk;
  std::size_t received;
  while ((received = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), received);
  const int status = ::pclose(pipe);
  // A command ended by a signal reports -1 instead of an exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace socks_test
