// Bulk transfer of one binary object (up to 1 GiB) between two peers over a community's
// messages: the receiver acknowledges windows of blocks and names the next block it wants,
// the sender answers with that window; silence ends a transfer by time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"
#include "vorn/community/community.hpp"
#include "vorn/tasks/future.hpp"

namespace vorn {

struct EVASettings {
  std::size_t block_size = 1000;
  std::uint32_t window_size = 16;
  std::uint8_t start_message_id = 186;
  int retransmit_attempt_count = 3;
  double retransmit_interval_in_sec = 3.0;
  bool terminate_by_timeout_enabled = true;
  double timeout_interval_in_sec = 10.0;
  std::uint64_t binary_size_limit = 1073741824;
  std::size_t max_simultaneous_transfers = 10;
};

// Error codes on the wire.
enum class EVAErrorCode : std::uint32_t {
  transfer_error = 0,
  size_error = 1,
  timeout = 2,
  value_error = 3,
  transfer_limit = 5,
  cancelled = 6,
  request_rejected = 7,
};

class Transfer;

class TransferException : public std::runtime_error {
 public:
  TransferException(const std::string& message, std::shared_ptr<Transfer> transfer = nullptr, bool remote = false)
      : std::runtime_error(message), transfer(std::move(transfer)), remote(remote) {}
  // Weak: the transfer's future holds this exception.
  virtual EVAErrorCode code() const { return EVAErrorCode::transfer_error; }
  virtual const char* class_name() const { return "TransferException"; }
  std::weak_ptr<Transfer> transfer;
  bool remote;
};

#define VORN_EVA_EXCEPTION(Name, Code)                                       \
  class Name : public TransferException {                                   \
   public:                                                                  \
    using TransferException::TransferException;                             \
    EVAErrorCode code() const override { return EVAErrorCode::Code; }       \
    const char* class_name() const override { return #Name; }               \
  };
VORN_EVA_EXCEPTION(SizeException, size_error)
VORN_EVA_EXCEPTION(TimeoutException, timeout)
VORN_EVA_EXCEPTION(ValueException, value_error)
VORN_EVA_EXCEPTION(TransferLimitException, transfer_limit)
VORN_EVA_EXCEPTION(TransferCancelledException, cancelled)
VORN_EVA_EXCEPTION(RequestRejected, request_rejected)
#undef VORN_EVA_EXCEPTION

// The exception class for a wire code (unknown codes read as TransferException).
std::exception_ptr make_transfer_exception(std::uint32_t code, const std::string& message,
                                           std::shared_ptr<Transfer> transfer, bool remote);

struct TransferResult {
  PeerPtr peer;
  std::string info;
  std::string data;
  std::uint32_t nonce = 0;
};

// Messages, in the order of their numbers from the first message number. They live in their own
// namespace: the tunnel protocol has payloads of the same names.
namespace eva {

struct WriteRequestPayload {
  std::uint32_t data_size = 0;
  std::uint32_t nonce = 0;
  std::string info;
  template <typename F>
  void fields(F& f) {
    f(Format::I, data_size);
    f(Format::I, nonce);
    f(Format::Raw, info);
  }
};

struct AcknowledgementPayload {
  std::uint32_t number = 0;
  std::uint32_t window_size = 0;
  std::uint32_t nonce = 0;
  template <typename F>
  void fields(F& f) {
    f(Format::I, number);
    f(Format::I, window_size);
    f(Format::I, nonce);
  }
};

struct DataPayload {
  std::uint32_t block_number = 0;
  std::uint32_t nonce = 0;
  std::string data;
  template <typename F>
  void fields(F& f) {
    f(Format::I, block_number);
    f(Format::I, nonce);
    f(Format::Raw, data);
  }
};

struct ErrorPayload {
  bool incoming = false;
  std::uint32_t code = 0;
  std::uint32_t nonce = 0;
  std::string message;
  template <typename F>
  void fields(F& f) {
    f(Format::Bool, incoming);
    f(Format::I, code);
    f(Format::I, nonce);
    f(Format::Raw, message);
  }
};

struct ReadRequestPayload {
  std::uint32_t nonce = 0;
  std::string info;
  template <typename F>
  void fields(F& f) {
    f(Format::I, nonce);
    f(Format::Raw, info);
  }
};

}  // namespace eva

// The receiver's current window of block slots.
struct Window {
  Window(std::uint32_t start, std::size_t size) : start(start), blocks(size) {}
  std::uint32_t start;
  std::vector<std::optional<std::string>> blocks;
  std::size_t processed = 0;
  std::uint64_t bytes = 0;  // in the filled slots
  bool is_finished() const { return processed == blocks.size(); }
  // Stores a block in its slot; a duplicate is ignored.
  void add(std::size_t index, std::string block);
  // Drops the slots after `index` (the end of the data).
  void cut_after(std::size_t index);
};

class Transfer {
 public:
  enum class Direction { incoming, outgoing };
  using Clock = common::LoopClock;

  Transfer(Direction direction, PeerPtr peer, std::string info, std::uint32_t nonce, std::uint64_t data_size);

  Direction direction;
  PeerPtr peer;
  std::string info;
  std::uint32_t nonce;
  std::uint64_t data_size;
  std::optional<std::string> request;  // packed request to (re)send
  bool request_received = false;
  // Served (outgoing, asked for by a read request): an acknowledgement with window 0 naming
  // our nonce answers each of the requester's read requests once; the nonce the requester
  // chose is kept to recognise them.
  bool served = false;
  std::uint32_t requester_nonce = 0;
  std::optional<Clock::time_point> updated;
  int attempts = 3;
  bool finished = false;
  bool started = false;
  Future<TransferResult> future;
  common::CancelToken tasks;  // the transfer's own background tasks
  // Outgoing
  std::string data;
  std::uint64_t block_count = 0;
  // Incoming
  std::vector<std::string> data_list;
  std::optional<Window> window;
  bool last_window = false;
  std::uint64_t received_bytes = 0;  // in data_list

  bool incoming() const { return direction == Direction::incoming; }
  // Seconds since the last activity, or nothing before the first.
  std::optional<double> seconds_since_update() const;
};

class EVAProtocol {
 public:
  using ResultCallback = std::function<common::awaitable<void>(TransferResult)>;
  using ErrorCallback = std::function<common::awaitable<void>(PeerPtr, std::exception_ptr)>;
  using RequestCallback = std::function<common::awaitable<std::string>(PeerPtr, std::string)>;
  // Whether a write request of `peer` with `info` is one the host community expects.
  using WriteFilter = std::function<bool(const PeerPtr&, const std::string&)>;
  // Whether a read request of `peer` for `info` is served.
  using ReadFilter = std::function<bool(const PeerPtr&, const std::string&)>;

  // Registers the five message handlers on `community` from settings.start_message_id.
  explicit EVAProtocol(Community& community, ResultCallback on_receive = {}, ResultCallback on_send_complete = {},
                       ErrorCallback on_error = {}, RequestCallback on_request = {}, EVASettings settings = {});
  ~EVAProtocol();

  // Pushes `data` to `peer`. Throws at once: TransferException when shutting down,
  // ValueException for empty data or the own peer, SizeException above the limit.
  Future<TransferResult> send_binary(const PeerPtr& peer, std::string info, std::string data);
  // Pulls the data that `peer` serves for `info`.
  Future<TransferResult> get_binary(const PeerPtr& peer, std::string info);
  // Finishes every transfer with "Terminated due to shutdown" and waits for all callbacks.
  common::awaitable<void> shutdown();

  // By default only verified peers of the community's registry may push data to us.
  void set_write_filter(WriteFilter filter) { write_filter_ = std::move(filter); }
  // By default only verified peers of the community's registry, at the address it knows them
  // at, are served. A served transfer runs under a nonce this side chooses and names in an
  // acknowledgement with window 0 (which only a node waiting for that pull takes): data flows
  // only after the requester acknowledges under it, so a read request from a forged address
  // yields at most one datagram of its own size.
  void set_read_filter(ReadFilter filter) { read_filter_ = std::move(filter); }

  const EVASettings& settings() const { return settings_; }
  const std::map<std::string, std::shared_ptr<Transfer>>& incoming() const { return incoming_; }
  const std::map<std::string, std::shared_ptr<Transfer>>& outgoing() const { return outgoing_; }
  std::size_t queued() const { return scheduled_.size(); }
  bool is_shutting_down() const { return shutting_down_; }

 private:
  using Container = std::map<std::string, std::shared_ptr<Transfer>>;  // by public key

  void on_write_request(const PeerPtr& peer, const eva::WriteRequestPayload& payload);
  void on_read_request(const PeerPtr& peer, const eva::ReadRequestPayload& payload);
  void on_acknowledgement(const PeerPtr& peer, const eva::AcknowledgementPayload& payload);
  void on_data(const PeerPtr& peer, const eva::DataPayload& payload);
  void on_error_message(const PeerPtr& peer, const eva::ErrorPayload& payload);

  std::shared_ptr<Transfer> find_transfer(Container& container, const PeerPtr& peer, std::uint32_t nonce,
                                          const char* message_name);
  Container& container_for(const Transfer& transfer) { return transfer.incoming() ? incoming_ : outgoing_; }
  std::size_t running() const { return incoming_.size() + outgoing_.size(); }
  bool can_start(const Transfer& transfer) const;
  void start_or_schedule(const std::shared_ptr<Transfer>& transfer);
  void start(const std::shared_ptr<Transfer>& transfer);
  void send_scheduled();
  // The check of a new incoming or served transfer; nothing when it passes.
  std::exception_ptr check(const std::shared_ptr<Transfer>& transfer) const;
  // At the requester: an acknowledgement with window 0 from the peer a pull of ours waits
  // for names the nonce of the served transfer; true when it was taken.
  bool adopt_serving_nonce(const PeerPtr& peer, const eva::AcknowledgementPayload& payload);

  eva::AcknowledgementPayload make_acknowledgement(Transfer& transfer);
  void send_acknowledgement(Transfer& transfer);
  void send_window(Transfer& transfer, std::uint32_t first, std::uint32_t count);
  void send_error(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);
  void finish_with_error(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error);
  void finish_with_result(const std::shared_ptr<Transfer>& transfer, TransferResult result);
  void release(const std::shared_ptr<Transfer>& transfer);
  template <typename Payload>
  void send_message(const Transfer& transfer, std::uint8_t offset, const Payload& payload);

  common::awaitable<void> request_sender(std::shared_ptr<Transfer> transfer);
  common::awaitable<void> termination_timer(std::shared_ptr<Transfer> transfer);
  common::awaitable<void> acknowledgement_sender(std::shared_ptr<Transfer> transfer);
  // Runs `task` tracked, so shutdown can wait for it.
  void spawn(common::awaitable<void> task, const char* name);

  Community& community_;
  ResultCallback on_receive_;
  ResultCallback on_send_complete_;
  ErrorCallback on_error_;
  RequestCallback on_request_;
  EVASettings settings_;
  WriteFilter write_filter_;
  ReadFilter read_filter_;
  // Peers (by key) whose read request is being answered by on_request.
  std::set<std::string> preparing_;
  Container incoming_;
  Container outgoing_;
  std::deque<std::shared_ptr<Transfer>> scheduled_;
  bool shutting_down_ = false;
  std::size_t running_tasks_ = 0;
  common::AsyncEvent idle_;
  common::Logger logger_;
};

}  // namespace vorn
