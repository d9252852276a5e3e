/*
 * Receives and sends UDP datagrams in batches of up to BATCH per system call, and lets a thread
 * put off sends until the batch it is handling ends. DatagramBatchReader keeps one mapped buffer
 * split into fixed slots, and receive() refills every slot header before each recvmmsg.
 * DatagramBatchWriter copies payloads in with add() until flush() hands them all to sendmmsg and
 * starts the queue again at zero. DatagramSendBatch keeps a per-thread nesting depth and a list of
 * flush callbacks, which run only when the outermost batch is destroyed.
 */
#include "common/datagram_batch.hpp"

#include <arpa/inet.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace common {

DatagramBatchReader::DatagramBatchReader() {
  // MAP_ANONYMOUS memory starts out zero-filled, and munmap in the destructor frees the same BATCH
  // * MAX_DATAGRAM size.
  void* mapping = ::mmap(nullptr, BATCH * MAX_DATAGRAM, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  buffers_ = static_cast<char*>(mapping);
}

DatagramBatchReader::~DatagramBatchReader() { ::munmap(buffers_, BATCH * MAX_DATAGRAM); }

// Each call rebuilds every header because recvmmsg writes back into msg_namelen and msg_len, so
// values from the last call must not limit this one.
int DatagramBatchReader::receive(int fd) {
  for (std::size_t index = 0; index < BATCH; ++index) {
    vectors_[index].iov_base = buffers_ + index * MAX_DATAGRAM;
    vectors_[index].iov_len = MAX_DATAGRAM;
    auto& header = headers_[index].msg_hdr;
    std::memset(&header, 0, sizeof header);
    header.msg_name = &sources_[index];
    header.msg_namelen = sizeof(sockaddr_in);
    header.msg_iov = &vectors_[index];
    header.msg_iovlen = 1;
    headers_[index].msg_len = 0;
  }
  for (;;) {
    const int received = ::recvmmsg(fd, headers_.data(), BATCH, MSG_DONTWAIT, nullptr);
    if (received >= 0) return received;
    if (errno == EINTR) continue;
    // A socket with nothing queued reads as zero datagrams, not as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

awaitable<int> DatagramBatchReader::receive_next(boost::asio::ip::udp::socket& socket, boost::system::error_code& error) {
  error.clear();
  for (;;) {
    // A -1 from receive falls through to the wait, just as an empty socket does.
    const int received = receive(socket.native_handle());
    if (received > 0) co_return received;
    co_await socket.async_wait(boost::asio::ip::udp::socket::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, error));
    if (error) co_return 0;
  }
}

std::string_view DatagramBatchReader::data(std::size_t index) const {
  // The view points into the slot and is only good until the next receive() writes over it.
  return {buffers_ + index * MAX_DATAGRAM, headers_[index].msg_len};
}

std::uint32_t DatagramBatchReader::source_ip(std::size_t index) const {
  const auto& source = sources_[index];
  if (headers_[index].msg_hdr.msg_namelen < sizeof(sockaddr_in) || source.sin_family != AF_INET) return 0;
  return ntohl(source.sin_addr.s_addr);
}

std::uint16_t DatagramBatchReader::source_port(std::size_t index) const {
  const auto& source = sources_[index];
  if (headers_[index].msg_hdr.msg_namelen < sizeof(sockaddr_in) || source.sin_family != AF_INET) return 0;
  return ntohs(source.sin_port);
}

bool DatagramBatchWriter::add(std::uint32_t ip, std::uint16_t port, std::string_view data) {
  if (count_ == BATCH) return false;
  payloads_[count_].assign(data);
  auto& destination = destinations_[count_];
  std::memset(&destination, 0, sizeof destination);
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(ip);
  destination.sin_port = htons(port);
  ++count_;
  return true;
}

// Example: with 10 queued, sendmmsg takes 4, so next becomes 4; if the next call then fails with
// EAGAIN, the other 6 are counted as dropped.
DatagramBatchWriter::Result DatagramBatchWriter::flush(int fd) {
  Result result;
  for (std::size_t index = 0; index < count_; ++index) {
    vectors_[index].iov_base = payloads_[index].data();
    vectors_[index].iov_len = payloads_[index].size();
    auto& header = headers_[index].msg_hdr;
    std::memset(&header, 0, sizeof header);
    header.msg_name = &destinations_[index];
    header.msg_namelen = sizeof(sockaddr_in);
    header.msg_iov = &vectors_[index];
    header.msg_iovlen = 1;
  }
  std::size_t next = 0;
  while (next < count_) {
    const int sent = ::sendmmsg(fd, headers_.data() + next, static_cast<unsigned>(count_ - next), MSG_DONTWAIT);
    if (sent > 0) {
      for (std::size_t index = next; index < next + static_cast<std::size_t>(sent); ++index) {
        result.bytes += payloads_[index].size();
      }
      result.sent += static_cast<std::size_t>(sent);
      next += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is recorded as EIO and that one datagram is skipped.
    const int error = sent < 0 ? errno : EIO;
    if (result.first_error == 0) result.first_error = error;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      result.dropped += count_ - next;
      break;
    }
    // This datagram's own fault: skip it, send the rest.
    ++result.dropped;
    ++next;
  }
  // The queue empties whatever happened, so add() can start again from slot 0.
  count_ = 0;
  return result;
}

namespace {
thread_local int batch_depth = 0;
thread_local std::vector<std::function<void()>> batch_flushes;
}  // namespace

DatagramSendBatch::DatagramSendBatch() { ++batch_depth; }

DatagramSendBatch::~DatagramSendBatch() {
  if (--batch_depth > 0) return;
  // A flush sends only; it queues nothing new, so one pass empties the list.
  auto flushes = std::move(batch_flushes);
  // A moved-from vector has no set state, so it is cleared for the batches that follow.
  batch_flushes.clear();
  for (auto& flush : flushes) flush();
}

bool DatagramSendBatch::active() { return batch_depth > 0; }

void DatagramSendBatch::at_end(std::function<void()> flush) { batch_flushes.push_back(std::move(flush)); }

}  // namespace common
