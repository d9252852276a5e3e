// A UDP tracker on 127.0.0.1 for the checker tests: it answers connect and scrape requests the
// way the UDP tracker protocol says, or in one of the broken ways a real tracker may answer.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/async.hpp"

namespace checker_test {

class FakeUdpTracker {
 public:
  enum class Mode {
    Normal,
    Silent,             // never answers (a tracker that is down)
    ScrapeOneByteLong,  // the scrape answer has one byte more than it should
    ErrorAnswer,        // answers the scrape with action 3 and a message
    FromOtherAddress,   // answers from another socket (a spoofed source)
  };

  // Both sockets bind to port 0 on the given address, so the system picks two free ports. serve
  // then runs detached on the loop and only makes progress while the test runs that loop.
  explicit FakeUdpTracker(boost::asio::io_context& loop, const std::string& address = "127.0.0.1")
      : state_(std::make_shared<State>(loop, address)) {
    common::spawn_detached(loop.get_executor(), serve(state_), "FakeUdpTracker");
  }
  // Setting stopped before closing matters. A receive that still completes after the close is
  // dropped by the stopped check in serve, and closing makes the pending receive fail so the loop
  // ends.
  ~FakeUdpTracker() {
    state_->stopped = true;
    boost::system::error_code ignored;
    state_->socket.close(ignored);
    state_->other.close(ignored);
  }

  std::uint16_t port() const { return state_->socket.local_endpoint().port(); }
  std::string url() const { return "udp://127.0.0.1:" + std::to_string(port()); }
  void set_mode(Mode mode) { state_->mode = mode; }
  // Keyed by the raw 20-byte infohash, and a second call for the same infohash overwrites the
  // counts. Infohashes with no entry are answered with zero seeders and zero leechers.
  void set_health(const std::string& infohash, std::int32_t seeders, std::int32_t leechers) {
    state_->health[infohash] = {seeders, leechers};
  }
  // Datagrams received so far, and the infohashes of the last scrape.
  int datagrams() const { return state_->datagrams; }
  // Each scrape request replaces this list rather than appending to it, including scrapes answered
  // in ErrorAnswer mode.
  const std::vector<std::string>& last_scrape() const { return state_->last_scrape; }

 private:
  // Shared between the tracker object and the detached serve coroutine, so the coroutine keeps the
  // sockets alive after the tracker is destroyed until its loop ends.
  struct State {
    State(boost::asio::io_context& loop, const std::string& address)
        : socket(loop, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 0)),
          other(loop, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), 0)) {}
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::socket other;
    Mode mode = Mode::Normal;
    bool stopped = false;
    int datagrams = 0;
    std::vector<std::string> last_scrape;
    std::map<std::string, std::pair<std::int32_t, std::int32_t>> health;
    // Sent in every connect answer. serve never checks that a scrape request carries it.
    std::uint64_t connection_id = 0x1122334455667788ULL;
  };

  // Appends the value big-endian, most significant byte first. For example, 3 becomes the bytes 00
  // 00 00 03.
  static void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
  }
  // Reads four bytes big-endian starting at `at`. The caller must keep at + 4 within the data,
  // which serve does by refusing requests under 16 bytes.
  static std::uint32_t get32(const std::string& data, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
    return value;
  }

  // Handles one request at a time. It reads the action at offset 8 and the transaction id at
  // offset 12, builds the answer, sends it synchronously and then waits for the next datagram.
  static common::awaitable<void> serve(std::shared_ptr<State> state) {
    std::array<char, 4096> buffer;
    while (!state->stopped) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      const auto size = co_await state->socket.async_receive_from(
          boost::asio::buffer(buffer), from, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || state->stopped) break;
      ++state->datagrams;
      const std::string request(buffer.data(), size);
      // Datagrams that are too short, and every datagram in Silent mode, are still counted in
      // datagrams but never answered.
      if (request.size() < 16 || state->mode == Mode::Silent) continue;
      const auto action = get32(request, 8);
      const auto transaction = get32(request, 12);
      std::string answer;
      // A connect answer is action 0, the echoed transaction id and the 64-bit connection id
      // big-endian, 16 bytes in all.
      if (action == 0) {
        put32(answer, 0);
        put32(answer, transaction);
        for (int shift = 56; shift >= 0; shift -= 8) answer.push_back(static_cast<char>(state->connection_id >> shift));
      } else if (action == 2) {
        state->last_scrape.clear();
        // Infohashes are the whole 20-byte blocks after the 16-byte header, and a trailing partial
        // block is dropped. For example, a 76-byte request yields (76 - 16) / 20 = 3 infohashes.
        for (std::size_t at = 16; at + 20 <= request.size(); at += 20) state->last_scrape.push_back(request.substr(at, 20));
        if (state->mode == Mode::ErrorAnswer) {
          put32(answer, 3);
          put32(answer, transaction);
          answer += "torrent not registered";
        } else {
          put32(answer, 2);
          put32(answer, transaction);
          // Writes one 12-byte triple per infohash, in request order: seeders, downloaded and
          // leechers.
          for (const auto& infohash : state->last_scrape) {
            const auto found = state->health.find(infohash);
            const auto counts = found == state->health.end() ? std::pair<std::int32_t, std::int32_t>{0, 0} : found->second;
            put32(answer, static_cast<std::uint32_t>(counts.first));
            put32(answer, 7);  // downloaded, ignored
            put32(answer, static_cast<std::uint32_t>(counts.second));
          }
          // The extra byte makes the length 8 + 12n + 1 for n infohashes.
          if (state->mode == Mode::ScrapeOneByteLong) answer.push_back('x');
        }
      } else {
        // Any action other than 0 or 2 gets no answer.
        continue;
      }
      // The transaction id stays correct in FromOtherAddress mode; only the source port of the
      // answer differs.
      auto& out = state->mode == Mode::FromOtherAddress ? state->other : state->socket;
      out.send_to(boost::asio::buffer(answer), from, 0, ec);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace checker_test
