// Batched UDP sends and receives on real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/datagram_batch.hpp"

namespace {

constexpr std::uint32_t LOOPBACK = 0x7f000001;

// A UDP socket bound to a free loopback port, closed on destruction.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  // sin_port stays zero, so bind picks a free port. getsockname then reads that port back into
  // `port`.
  Socket() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~Socket() { ::close(fd); }
  // Waits up to 2 s for data. A false result ends drain with whatever has arrived.
  bool readable() {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 2000) == 1;
  }
};

// Everything that arrives until the socket stays empty for a moment.
std::vector<std::pair<std::string, std::uint16_t>> drain(Socket& socket, common::DatagramBatchReader& reader,
                                                         int* calls = nullptr) {
  // Each receive call may return several datagrams. After each one, drain waits 100 ms for more
  // and stops when none come.
  std::vector<std::pair<std::string, std::uint16_t>> received;
  while (socket.readable()) {
    const int count = reader.receive(socket.fd);
    EXPECT_GE(count, 0);
    // A count of 0 means nothing was pending, and a negative count is an error. Both end the loop
    // so it cannot spin.
    if (count <= 0) break;
    if (calls) ++*calls;
    for (int index = 0; index < count; ++index) {
      EXPECT_EQ(reader.source_ip(index), LOOPBACK);
      received.emplace_back(std::string(reader.data(index)), reader.source_port(index));
    }
    pollfd entry{socket.fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) != 1) break;
  }
  return received;
}

}  // namespace

TEST(DatagramBatch, AFullBatchLeavesInOneFlushAndArrivesInOrder) {
  Socket sender, receiver;
  common::DatagramBatchWriter writer;
  for (std::size_t index = 0; index < common::DatagramBatchWriter::BATCH; ++index) {
    ASSERT_TRUE(writer.add(LOOPBACK, receiver.port, "datagram " + std::to_string(index)));
  }
  EXPECT_TRUE(writer.full());
  // A full writer refuses further datagrams instead of growing.
  EXPECT_FALSE(writer.add(LOOPBACK, receiver.port, "one too many"));
  const auto result = writer.flush(sender.fd);
  EXPECT_EQ(result.sent, common::DatagramBatchWriter::BATCH);
  EXPECT_EQ(result.dropped, 0u);
  EXPECT_TRUE(writer.empty());

  common::DatagramBatchReader reader;
  int calls = 0;
  const auto received = drain(receiver, reader, &calls);
  ASSERT_EQ(received.size(), common::DatagramBatchWriter::BATCH);
  for (std::size_t index = 0; index < received.size(); ++index) {
    EXPECT_EQ(received[index].first, "datagram " + std::to_string(index));
    EXPECT_EQ(received[index].second, sender.port);
  }
  // One receive returns all BATCH datagrams, so the reader holds at least as many as the writer.
  EXPECT_EQ(calls, 1);  // all of them in one receive
  EXPECT_EQ(reader.receive(receiver.fd), 0);  // nothing left: no error, no wait
}

TEST(DatagramBatch, ARefusedDatagramIsDroppedAndTheOthersStillGo) {
  Socket sender, receiver;
  common::DatagramBatchWriter writer;
  writer.add(LOOPBACK, receiver.port, "first");
  // Port 0 is not a valid destination. The send for this entry fails while the other two go out.
  writer.add(LOOPBACK, 0, "to port zero");  // the system refuses this destination
  writer.add(LOOPBACK, receiver.port, "third");
  const auto result = writer.flush(sender.fd);
  EXPECT_EQ(result.sent, 2u);
  // The bytes count only what was sent: "first" (5) plus "third" (5) is 10. first_error keeps the
  // failed send's error code.
  EXPECT_EQ(result.bytes, 10u);
  EXPECT_EQ(result.dropped, 1u);
  EXPECT_NE(result.first_error, 0);

  common::DatagramBatchReader reader;
  const auto received = drain(receiver, reader);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].first, "first");
  EXPECT_EQ(received[1].first, "third");
}

TEST(DatagramBatch, LargeAndEmptyDatagramsArriveWhole) {
  Socket sender, receiver;
  common::DatagramBatchWriter writer;
  // 60000 and 60001 bytes both stay under the 65507-byte UDP payload limit over IPv4. The empty
  // datagram between them must still arrive as its own entry.
  const std::string large(60000, 'x');
  writer.add(LOOPBACK, receiver.port, large);
  writer.add(LOOPBACK, receiver.port, "");
  writer.add(LOOPBACK, receiver.port, large + "y");
  EXPECT_EQ(writer.flush(sender.fd).sent, 3u);

  common::DatagramBatchReader reader;
  const auto received = drain(receiver, reader);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].first, large);
  EXPECT_EQ(received[1].first, "");
  EXPECT_EQ(received[2].first, large + "y");
}

TEST(DatagramBatch, SendsHeldDuringNestedBatchesLeaveWhenTheOutermostEnds) {
  Socket sender, receiver;
  common::DatagramBatchWriter writer;
  EXPECT_FALSE(common::DatagramSendBatch::active());
  {
    common::DatagramSendBatch outer;
    writer.add(LOOPBACK, receiver.port, "held");
    // The flush is registered to run when the batch ends, so "held" stays in the writer until
    // then.
    common::DatagramSendBatch::at_end([&] { writer.flush(sender.fd); });
    {
      common::DatagramSendBatch inner;
      EXPECT_TRUE(common::DatagramSendBatch::active());
    }
    // The inner batch ended: nothing has left yet.
    pollfd entry{receiver.fd, POLLIN, 0};
    // A poll of 100 ms that times out shows that the inner batch's end sent nothing.
    EXPECT_EQ(::poll(&entry, 1, 100), 0);
  }
  EXPECT_FALSE(common::DatagramSendBatch::active());
  EXPECT_TRUE(writer.empty());
  common::DatagramBatchReader reader;
  const auto received = drain(receiver, reader);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, "held");
}
