// Batched datagram I/O for the UDP sockets that carry every packet of a tunnel: one recvmmsg
// takes up to BATCH queued datagrams and one sendmmsg sends up to BATCH, instead of one system
// call (and one trip through the event loop) per datagram. IPv4 only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "common/async.hpp"

namespace common {

class DatagramBatchReader {
 public:
  static constexpr std::size_t BATCH = 16;
  static constexpr std::size_t MAX_DATAGRAM = 65536;

  DatagramBatchReader();
  ~DatagramBatchReader();
  DatagramBatchReader(const DatagramBatchReader&) = delete;
  DatagramBatchReader& operator=(const DatagramBatchReader&) = delete;

  // Takes up to BATCH datagrams queued on socket `fd` without waiting: how many it took, 0
  // when none is queued, -1 on any other error (errno says which).
  int receive(int fd);
  // Takes what is queued on `socket`, waiting until something is: how many datagrams (> 0), or
  // 0 with `error` set when the wait failed (operation_aborted once the socket is closed). A
  // failed take (an ICMP error of an earlier send) ends nothing: it waits again.
  awaitable<int> receive_next(boost::asio::ip::udp::socket& socket, boost::system::error_code& error);

  std::string_view data(std::size_t index) const;
  // The sender of datagram `index`, in host byte order (0 when it was not IPv4).
  std::uint32_t source_ip(std::size_t index) const;
  std::uint16_t source_port(std::size_t index) const;

 private:
  // BATCH slots of MAX_DATAGRAM bytes in a mapping of their own: the system commits a page
  // only when a datagram is written to it, so small datagrams cost little memory.
  char* buffers_ = nullptr;
  std::array<mmsghdr, BATCH> headers_{};
  std::array<iovec, BATCH> vectors_{};
  std::array<sockaddr_in, BATCH> sources_{};
};

class DatagramBatchWriter {
 public:
  static constexpr std::size_t BATCH = 16;

  struct Result {
    std::size_t sent = 0;       // datagrams the socket took
    std::size_t bytes = 0;      // their payload bytes
    std::size_t dropped = 0;    // refused, or left over when the socket queue was full
    int first_error = 0;        // errno of the first refusal
  };

  // Queues a copy of `data` for `ip`:`port` (host byte order). False, with nothing queued, when
  // BATCH datagrams are waiting already: flush first.
  bool add(std::uint32_t ip, std::uint16_t port, std::string_view data);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == BATCH; }

  // Sends every queued datagram on socket `fd` without waiting and empties the queue. A
  // datagram the system refuses (an unreachable address, say) is dropped and the rest still
  // go; when the socket's queue is full, the rest are dropped, as a single send would drop.
  Result flush(int fd);

 private:
  std::size_t count_ = 0;
  std::array<std::string, BATCH> payloads_;  // kept between batches: their memory is reused
  std::array<sockaddr_in, BATCH> destinations_{};
  std::array<mmsghdr, BATCH> headers_{};
  std::array<iovec, BATCH> vectors_{};
};

// Marks the handling of one batch of received datagrams on this thread. While one is open,
// batched sockets hold what they are asked to send and it leaves, in order, when the outermost
// batch ends: a relay that forwards sixteen cells sends them with one system call. Outside a
// batch every datagram leaves at once.
class DatagramSendBatch {
 public:
  DatagramSendBatch();
  ~DatagramSendBatch();
  DatagramSendBatch(const DatagramSendBatch&) = delete;
  DatagramSendBatch& operator=(const DatagramSendBatch&) = delete;

  static bool active();
  // Runs `flush` when the outermost open batch ends (must not throw). Only while active().
  static void at_end(std::function<void()> flush);
};

}  // namespace common
