// The block-and-window transfer protocol.
#include "vorn/eva/eva.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace vorn {

using namespace eva;

namespace {

enum MessageOffset : std::uint8_t { WRITE_REQUEST = 0, ACKNOWLEDGEMENT = 1, DATA = 2, ERROR = 3, READ_REQUEST = 4 };

// Rethrows the stored exception to learn its type: a TransferException is returned as a pointer
// into the object `error` holds, and any other exception yields nullptr with its description
// written to `fallback` instead.
const TransferException* as_transfer_exception(const std::exception_ptr& error, std::string& fallback) {
  try {
    std::rethrow_exception(error);
  } catch (const TransferException& exception) {
    return &exception;  // the exception object lives as long as `error`
  } catch (...) {
    fallback = common::describe_exception(error);
  }
  return nullptr;
}

// Produces "ClassName: message" for transfer exceptions and falls back to the generic description
// for anything else, for the finish-with-exception log line.
std::string describe(const std::exception_ptr& error) {
  std::string fallback;
  if (auto exception = as_transfer_exception(error, fallback)) {
    return std::string(exception->class_name()) + ": " + exception->what();
  }
  return fallback;
}

// Returns b minus a in fractional seconds, so a timestamp 1.5 s old gives 1.5.
double seconds_between(common::LoopClock::time_point a, common::LoopClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// Turns the numeric code of a received error message back into the matching exception type; a code
// that matches no listed case becomes a plain TransferException, so an unknown code still fails
// the transfer.
std::exception_ptr make_transfer_exception(std::uint32_t code, const std::string& message,
                                           std::shared_ptr<Transfer> transfer, bool remote) {
  switch (static_cast<EVAErrorCode>(code)) {
    case EVAErrorCode::size_error: return std::make_exception_ptr(SizeException(message, transfer, remote));
    case EVAErrorCode::timeout: return std::make_exception_ptr(TimeoutException(message, transfer, remote));
    case EVAErrorCode::value_error: return std::make_exception_ptr(ValueException(message, transfer, remote));
    case EVAErrorCode::transfer_limit:
      return std::make_exception_ptr(TransferLimitException(message, transfer, remote));
    case EVAErrorCode::cancelled:
      return std::make_exception_ptr(TransferCancelledException(message, transfer, remote));
    case EVAErrorCode::request_rejected: return std::make_exception_ptr(RequestRejected(message, transfer, remote));
    default: return std::make_exception_ptr(TransferException(message, transfer, remote));
  }
}

// Ignores an index outside the window and a slot that is already filled, so a retransmitted block
// counts once in `processed` and `bytes`.
void Window::add(std::size_t index, std::string block) {
  if (index >= blocks.size() || blocks[index]) return;
  bytes += block.size();
  blocks[index] = std::move(block);
  ++processed;
}

// Drops every slot after `index`, the empty end-of-data block, and recounts `processed` and
// `bytes` from what remains, since the dropped slots may already have held blocks. With 16 slots
// and the end at index 4, five slots remain.
void Window::cut_after(std::size_t index) {
  if (index + 1 >= blocks.size()) return;
  blocks.resize(index + 1);
  processed = 0;
  bytes = 0;
  for (const auto& block : blocks) {
    if (!block) continue;
    ++processed;
    bytes += block->size();
  }
}

Transfer::Transfer(Direction direction, PeerPtr peer, std::string info, std::uint32_t nonce, std::uint64_t data_size)
    : direction(direction), peer(std::move(peer)), info(std::move(info)), nonce(nonce), data_size(data_size) {}

// Empty until the transfer is first updated; the timers below treat that as no time left.
std::optional<double> Transfer::seconds_since_update() const {
  if (!updated) return std::nullopt;
  return seconds_between(*updated, Clock::now());
}

EVAProtocol::EVAProtocol(Community& community, ResultCallback on_receive, ResultCallback on_send_complete,
                         ErrorCallback on_error, RequestCallback on_request, EVASettings settings)
    : community_(community),
      on_receive_(std::move(on_receive)),
      on_send_complete_(std::move(on_send_complete)),
      on_error_(std::move(on_error)),
      on_request_(std::move(on_request)),
      settings_(settings),
      logger_(common::get_logger("EVAProtocol")) {
  // No task runs yet, so awaiting `idle_` in shutdown returns at once.
  idle_.set();
  // A push (write request) is accepted only from a peer that the network has verified under the
  // same public key.
  write_filter_ = [this](const PeerPtr& peer, const std::string&) {
    return community_.network().get_verified_by_public_key_bin(peer->public_key_bin()) != nullptr;
  };
  // A pull (read request) also needs the verified peer's stored address to equal the address the
  // request came from.
  read_filter_ = [this](const PeerPtr& peer, const std::string&) {
    auto stored = community_.network().get_verified_by_public_key_bin(peer->public_key_bin());
    return stored && stored->address == peer->address;
  };
  // The five messages use consecutive ids from start_message_id: with a start of 100, write
  // request is 100 and read request is 104.
  const auto first = settings_.start_message_id;
  community.add_signed_handler<WriteRequestPayload>(
      first + WRITE_REQUEST, [this](const PeerPtr& peer, const WriteRequestPayload& p) { on_write_request(peer, p); });
  community.add_signed_handler<AcknowledgementPayload>(
      first + ACKNOWLEDGEMENT, [this](const PeerPtr& peer, const AcknowledgementPayload& p) { on_acknowledgement(peer, p); });
  community.add_signed_handler<DataPayload>(first + DATA,
                                            [this](const PeerPtr& peer, const DataPayload& p) { on_data(peer, p); });
  community.add_signed_handler<ErrorPayload>(
      first + ERROR, [this](const PeerPtr& peer, const ErrorPayload& p) { on_error_message(peer, p); });
  community.add_signed_handler<ReadRequestPayload>(
      first + READ_REQUEST, [this](const PeerPtr& peer, const ReadRequestPayload& p) { on_read_request(peer, p); });
}

EVAProtocol::~EVAProtocol() {
  // Cancelling each transfer's task group wakes the sleeps waiting on it.
  if (running_tasks_ > 0) logger_->error("Destroyed with {} tasks running; call shutdown() first", running_tasks_);
  for (auto* container : {&incoming_, &outgoing_}) {
    for (auto& [key, transfer] : *container) transfer->tasks.cancel();
  }
}

template <typename Payload>
void EVAProtocol::send_message(const Transfer& transfer, std::uint8_t offset, const Payload& payload) {
  community_.send_packet(transfer.peer->address,
                         community_.ezr_pack(static_cast<std::uint8_t>(settings_.start_message_id + offset), payload));
}

// Counts detached tasks so `idle_` is clear while any runs and set again when the last one ends;
// shutdown waits on it. Cancellation ends a task silently, and any other exception is logged, not
// rethrown.
void EVAProtocol::spawn(common::awaitable<void> task, const char* name) {
  ++running_tasks_;
  idle_.clear();
  common::spawn_detached(
      community_.executor(),
      [](EVAProtocol* self, common::awaitable<void> task, const char* name) -> common::awaitable<void> {
        try {
          co_await std::move(task);
        } catch (const common::Cancelled&) {
        } catch (...) {
          self->logger_->error("Error in {}: {}", name, common::describe_exception(std::current_exception()));
        }
        if (--self->running_tasks_ == 0) self->idle_.set();
      }(this, std::move(task), name),
      name);
}

// ---- starting transfers

Future<TransferResult> EVAProtocol::send_binary(const PeerPtr& peer, std::string info, std::string data) {
  // Every check here throws to the caller before any state exists, so a rejected call leaves
  // nothing to clean up.
  if (shutting_down_) throw TransferException("The protocol is shutting down");
  if (data.empty()) throw ValueException("The empty data binary passed");
  if (peer->public_key_bin() == community_.my_peer()->public_key_bin()) {
    throw ValueException("The receiver can not be equal to the sender");
  }
  if (data.size() > settings_.binary_size_limit) {
    throw SizeException("Data size limit " + std::to_string(settings_.binary_size_limit) +
                        " has been exceeded: " + std::to_string(data.size()));
  }
  // A fresh random nonce tags every message of this transfer; find_transfer rejects messages
  // carrying another one.
  const auto nonce = secure_random_uint32();
  auto transfer = std::make_shared<Transfer>(Transfer::Direction::outgoing, peer, info, nonce, data.size());
  // Rounds up: 2500 bytes in blocks of 1000 give 3 blocks, and 2000 bytes give 2.
  transfer->block_count = (data.size() + settings_.block_size - 1) / settings_.block_size;
  transfer->data = std::move(data);
  transfer->attempts = settings_.retransmit_attempt_count;
  // The packed write request is kept so request_sender can resend the same bytes.
  transfer->request = community_.ezr_pack(static_cast<std::uint8_t>(settings_.start_message_id + WRITE_REQUEST),
                                          WriteRequestPayload{static_cast<std::uint32_t>(transfer->data_size), nonce, info});
  start_or_schedule(transfer);
  return transfer->future;
}

Future<TransferResult> EVAProtocol::get_binary(const PeerPtr& peer, std::string info) {
  if (shutting_down_) throw TransferException("The protocol is shutting down");
  if (peer->public_key_bin() == community_.my_peer()->public_key_bin()) {
    throw ValueException("The receiver can not be equal to the sender");
  }
  const auto nonce = secure_random_uint32();
  // A pull starts with data size 0 because the size is unknown until blocks arrive; several checks
  // below use that 0 to tell a pull that has not been answered yet.
  auto transfer = std::make_shared<Transfer>(Transfer::Direction::incoming, peer, info, nonce, 0);
  transfer->attempts = settings_.retransmit_attempt_count;
  transfer->request = community_.ezr_pack(static_cast<std::uint8_t>(settings_.start_message_id + READ_REQUEST),
                                          ReadRequestPayload{nonce, info});
  start_or_schedule(transfer);
  return transfer->future;
}

// Allows one transfer per peer in each direction, and caps how many run at once.
bool EVAProtocol::can_start(const Transfer& transfer) const {
  const auto& container = transfer.incoming() ? incoming_ : outgoing_;
  return !container.count(transfer.peer->public_key_bin()) && running() < settings_.max_simultaneous_transfers;
}

void EVAProtocol::start_or_schedule(const std::shared_ptr<Transfer>& transfer) {
  if (shutting_down_) throw TransferException("The protocol is in the shutting down state", transfer);
  // A caller that cancels the future ends the transfer.
  std::weak_ptr<Transfer> weak = transfer;
  transfer->future.add_done_callback([this, weak] {
    auto transfer = weak.lock();
    if (!transfer || transfer->finished || !transfer->future.cancelled()) return;
    finish_with_error(transfer, std::make_exception_ptr(TransferCancelledException("The future was cancelled", transfer)));
  });
  if (can_start(*transfer)) {
    start(transfer);
  } else {
    scheduled_.push_back(transfer);
  }
}

// Registers the transfer under the peer's key and starts its tasks: the timeout timer (if
// enabled), the request sender, and for incoming transfers the acknowledgement sender.
void EVAProtocol::start(const std::shared_ptr<Transfer>& transfer) {
  auto& container = container_for(*transfer);
  if (container.count(transfer->peer->public_key_bin())) {
    throw TransferException("Peer is already in container", transfer);
  }
  container[transfer->peer->public_key_bin()] = transfer;
  transfer->started = true;
  if (settings_.terminate_by_timeout_enabled) spawn(termination_timer(transfer), "EVA termination timer");
  spawn(request_sender(transfer), "EVA request sender");
  if (transfer->incoming()) spawn(acknowledgement_sender(transfer), "EVA acknowledgement sender");
}

// Walks the queue in order and starts whatever can start now, skipping a transfer whose peer is
// still busy without blocking those behind it, and dropping ones already finished (cancelled while
// queued).
void EVAProtocol::send_scheduled() {
  if (shutting_down_) return;
  for (auto it = scheduled_.begin(); it != scheduled_.end() && running() < settings_.max_simultaneous_transfers;) {
    auto transfer = *it;
    if (transfer->finished) {
      it = scheduled_.erase(it);
    } else if (can_start(*transfer)) {
      it = scheduled_.erase(it);
      start(transfer);
    } else {
      ++it;
    }
  }
}

// Returns the error instead of throwing, so callers can send it to the peer with send_error.
std::exception_ptr EVAProtocol::check(const std::shared_ptr<Transfer>& transfer) const {
  if (transfer->data_size == 0) {
    return std::make_exception_ptr(ValueException("Data size can not be less or equal to 0", transfer));
  }
  if (transfer->data_size > settings_.binary_size_limit) {
    return std::make_exception_ptr(SizeException(
        "Data size limit(" + std::to_string(settings_.binary_size_limit) + ") has been exceeded", transfer));
  }
  if (running() >= settings_.max_simultaneous_transfers) {
    return std::make_exception_ptr(TransferLimitException("Maximum simultaneous transfers limit exceeded", transfer));
  }
  return nullptr;
}

// ---- background tasks

common::awaitable<void> EVAProtocol::request_sender(std::shared_ptr<Transfer> transfer) {
  // A served transfer's write request is sent again only when the requester asks again.
  const int resends = transfer->served ? 0 : settings_.retransmit_attempt_count;
  // Sends once plus `resends` more: with 3 retransmit attempts the request goes out up to 4 times,
  // stopping as soon as the peer answers (request_received) or the transfer ends.
  for (int sent = 0; sent <= resends; ++sent) {
    if (transfer->finished || transfer->request_received || !transfer->request) co_return;
    transfer->updated = Transfer::Clock::now();
    community_.send_packet(transfer->peer->address, *transfer->request);
    co_await common::sleep_for(seconds(settings_.retransmit_interval_in_sec), transfer->tasks);
  }
}

// Sleeps one full timeout first, then tracks inactivity: with a 20 s timeout and the last update
// 15 s ago, it sleeps 5 s more and checks again.
common::awaitable<void> EVAProtocol::termination_timer(std::shared_ptr<Transfer> transfer) {
  co_await common::sleep_for(seconds(settings_.timeout_interval_in_sec), transfer->tasks);
  while (!transfer->finished) {
    const auto since = transfer->seconds_since_update();
    const double remaining = since ? settings_.timeout_interval_in_sec - *since : 0.0;
    // A small tolerance stops rounding leftovers from causing another near-zero sleep before the
    // timeout fires.
    if (remaining <= 0.001) {
      finish_with_error(transfer, std::make_exception_ptr(TimeoutException("Terminated by timeout", transfer)));
      co_return;
    }
    co_await common::sleep_for(seconds(remaining), transfer->tasks);
  }
}

// Resends the acknowledgement when no data has arrived for a retransmit interval; each resend uses
// one attempt, on_data restores the count, and the loop ends once attempts run out.
common::awaitable<void> EVAProtocol::acknowledgement_sender(std::shared_ptr<Transfer> transfer) {
  while (transfer->attempts > 0 && !transfer->finished) {
    if (!transfer->request_received && transfer->data_size == 0) {
      // A pull acknowledges under the nonce the serving side names; until then there is
      // nothing to acknowledge (the termination timer ends a pull nobody answers).
      co_await common::sleep_for(seconds(settings_.retransmit_interval_in_sec), transfer->tasks);
      continue;
    }
    const auto since = transfer->seconds_since_update();
    // A never-updated transfer has 0 left and acknowledges at once; otherwise it waits until the
    // interval since the last update has passed.
    const double remaining = since ? settings_.retransmit_interval_in_sec - *since : 0.0;
    if (remaining <= 0) {
      --transfer->attempts;
      send_acknowledgement(*transfer);
      co_await common::sleep_for(seconds(settings_.retransmit_interval_in_sec), transfer->tasks);
    } else {
      co_await common::sleep_for(seconds(remaining), transfer->tasks);
    }
  }
}

// ---- receiving side

AcknowledgementPayload EVAProtocol::make_acknowledgement(Transfer& transfer) {
  // Moves the leading run of filled blocks into data_list and stops at the first gap; later blocks
  // are dropped and asked for again. Window at 0 with blocks 0, 1 and 3 filled: 0 and 1 move, and
  // the new window starts at 2.
  if (transfer.window) {
    for (auto& block : transfer.window->blocks) {
      if (!block) break;
      transfer.received_bytes += block->size();
      transfer.data_list.push_back(std::move(*block));
    }
  }
  // The next window begins right after the blocks kept so far, so the acknowledgement both
  // confirms them and asks for more.
  const auto start = static_cast<std::uint32_t>(transfer.data_list.size());
  transfer.window.emplace(start, settings_.window_size);
  return AcknowledgementPayload{start, settings_.window_size, transfer.nonce};
}

void EVAProtocol::send_acknowledgement(Transfer& transfer) {
  send_message(transfer, ACKNOWLEDGEMENT, make_acknowledgement(transfer));
}

void EVAProtocol::on_write_request(const PeerPtr& peer, const WriteRequestPayload& payload) {
  if (shutting_down_) return;
  // A repeated write request from a peer already pushing to us is ignored, so the running transfer
  // is not replaced.
  if (incoming_.count(peer->public_key_bin())) return;
  if (write_filter_ && !write_filter_(peer, payload.info)) {
    if (community_.log_allowed()) logger_->warn("Ignoring an unexpected write request from {}", peer->to_string());
    return;
  }
  auto transfer = std::make_shared<Transfer>(Transfer::Direction::incoming, peer, payload.info, payload.nonce,
                                             payload.data_size);
  transfer->attempts = settings_.retransmit_attempt_count;
  // A rejected push is reported to the sender and finished locally; it was never registered, so
  // release leaves the container alone.
  if (auto error = check(transfer)) {
    send_error(transfer, error);
    return;
  }
  start(transfer);
}

void EVAProtocol::on_data(const PeerPtr& peer, const DataPayload& payload) {
  if (shutting_down_) return;
  // Only a block matching the peer's incoming transfer by nonce and address is taken.
  auto transfer = find_transfer(incoming_, peer, payload.nonce, "incoming data");
  if (!transfer || !transfer->window) return;
  auto& window = *transfer->window;
  // Blocks outside the current window are stale or early and are dropped without effect.
  if (payload.block_number < window.start) return;
  const std::size_t index = payload.block_number - window.start;
  if (index >= window.blocks.size()) return;
  if (payload.data.size() > settings_.block_size) {
    if (community_.log_allowed()) {
      community_.logger()->warn("Dropping an EVA block of {} bytes from {}", payload.data.size(), peer->to_string());
    }
    return;
  }
  // Any valid block proves the request arrived, which stops request_sender from resending.
  transfer->request_received = true;
  // An empty block marks the end of the data: the window shrinks to end there and this window is
  // the last.
  if (payload.data.empty()) {
    window.cut_after(index);
    transfer->last_window = true;
  }
  // The total may never pass the announced size (or the limit, for pulls).
  const std::uint64_t cap = transfer->data_size > 0 ? transfer->data_size : settings_.binary_size_limit;
  // Only a block for an empty slot can raise the total; a duplicate skips the check, since add
  // ignores it anyway.
  if (!window.blocks[index] && transfer->received_bytes + window.bytes + payload.data.size() > cap) {
    send_error(transfer, std::make_exception_ptr(SizeException(
                             "Data size limit(" + std::to_string(cap) + ") has been exceeded", transfer)));
    return;
  }
  window.add(index, payload.data);
  // Fresh data restores the retransmit budget and delays both the acknowledgement resend and the
  // timeout.
  transfer->attempts = settings_.retransmit_attempt_count;
  transfer->updated = Transfer::Clock::now();
  // Acknowledges only once every slot of the window is filled.
  if (!window.is_finished()) return;
  send_acknowledgement(*transfer);
  // On the last window, the acknowledgement has just moved all remaining blocks into data_list, so
  // joining data_list gives the whole binary.
  if (transfer->last_window) {
    std::string data;
    data.reserve(transfer->received_bytes + window.bytes);
    for (const auto& block : transfer->data_list) data += block;
    finish_with_result(transfer, TransferResult{peer, transfer->info, std::move(data), transfer->nonce});
  }
}

// ---- sending side

void EVAProtocol::on_read_request(const PeerPtr& peer, const ReadRequestPayload& payload) {
  if (shutting_down_) return;
  const auto& key = peer->public_key_bin();
  // A peer with a transfer already served gets the nonce announcement resent only if the request
  // repeats the one that started it and comes from the same address; anything else is dropped.
  if (auto found = outgoing_.find(key); found != outgoing_.end()) {
    // The requester did not get our answer yet: it goes once more, for this request only.
    auto& served = found->second;
    if (served->served && !served->request_received && served->requester_nonce == payload.nonce &&
        served->peer->address == peer->address && served->request) {
      community_.send_packet(served->peer->address, *served->request);
    }
    return;
  }
  // While on_request_ is still producing data for this peer, repeated requests are ignored.
  if (preparing_.count(key)) return;
  if (read_filter_ && !read_filter_(peer, payload.info)) {
    community_.log_dropped(peer->address, static_cast<std::uint8_t>(settings_.start_message_id + READ_REQUEST),
                           "read request from a peer that is not served");
    return;
  }
  // Requests still being prepared count against the limit too, so slow data producers cannot
  // exceed it.
  if (preparing_.size() + running() >= settings_.max_simultaneous_transfers) {
    auto transfer = std::make_shared<Transfer>(Transfer::Direction::outgoing, peer, payload.info, payload.nonce, 0);
    send_error(transfer, std::make_exception_ptr(
                             TransferLimitException("Maximum simultaneous transfers limit exceeded", transfer)));
    return;
  }
  // Marked before the spawn so requests arriving during the await hit the check above.
  preparing_.insert(key);
  spawn(
      [](EVAProtocol* self, PeerPtr peer, ReadRequestPayload payload) -> common::awaitable<void> {
        // Errors before the transfer starts go out under the requester's nonce.
        auto transfer = std::make_shared<Transfer>(Transfer::Direction::outgoing, peer, payload.info, payload.nonce, 0);
        transfer->attempts = self->settings_.retransmit_attempt_count;
        std::exception_ptr failure;
        std::string data;
        if (!self->on_request_) {
          failure = std::make_exception_ptr(RequestRejected("RequestRejected: no data is served", transfer));
        } else {
          try {
            data = co_await self->on_request_(peer, payload.info);
          } catch (...) {
            const auto text = common::describe_exception(std::current_exception());
            self->logger_->warn("Exception during data retrieval. {}", text);
            failure = std::make_exception_ptr(RequestRejected(text, transfer));
          }
        }
        // Erased on both success and failure, after the await, so the peer can ask again later.
        self->preparing_.erase(peer->public_key_bin());
        if (self->shutting_down_) co_return;
        if (failure) {
          self->send_error(transfer, failure);
          co_return;
        }
        // Another outgoing transfer to this peer may have started while the data was being
        // fetched; this one then ends without a message.
        if (self->outgoing_.count(peer->public_key_bin())) co_return;
        transfer->data_size = data.size();
        transfer->block_count = (data.size() + self->settings_.block_size - 1) / self->settings_.block_size;
        transfer->data = std::move(data);
        if (auto error = self->check(transfer)) {
          self->send_error(transfer, error);
          co_return;
        }
        // From here on the transfer runs under our nonce, which only the requester learns.
        transfer->served = true;
        transfer->requester_nonce = payload.nonce;
        transfer->nonce = secure_random_uint32();
        // The "request" of a served transfer is an acknowledgement with window size 0 carrying the
        // new nonce; adopt_serving_nonce on the requester recognises that shape. Since `served` is
        // set, request_sender sends it only once.
        transfer->request = self->community_.ezr_pack(
            static_cast<std::uint8_t>(self->settings_.start_message_id + ACKNOWLEDGEMENT),
            AcknowledgementPayload{0, 0, transfer->nonce});
        self->start(transfer);
      }(this, peer, payload),
      "EVA read request");
}

void EVAProtocol::send_window(Transfer& transfer, std::uint32_t first, std::uint32_t count) {
  // Counts in 64 bits so first + count cannot wrap for a block number near the 32-bit limit.
  for (std::uint64_t number = first; number < static_cast<std::uint64_t>(first) + count; ++number) {
    const std::uint64_t begin = number * settings_.block_size;
    // A block starting at or past the end is empty, the end marker: 2000 bytes in 1000-byte blocks
    // send blocks 0 and 1, then an empty block 2.
    std::string block = begin < transfer.data.size() ? transfer.data.substr(begin, settings_.block_size) : std::string();
    send_message(transfer, DATA, DataPayload{static_cast<std::uint32_t>(number), transfer.nonce, block});
    // Nothing follows the end marker, so the rest of the requested window is not sent.
    if (block.empty()) break;
  }
}

// Accepts a window-0 acknowledgement only for a pull from this peer that has no size yet, has not
// been answered, and comes from the same address; it then switches to the serving nonce and asks
// for the first window.
bool EVAProtocol::adopt_serving_nonce(const PeerPtr& peer, const AcknowledgementPayload& payload) {
  auto found = incoming_.find(peer->public_key_bin());
  if (found == incoming_.end() || payload.window_size != 0) return false;
  auto& pull = found->second;
  if (pull->data_size != 0 || pull->request_received || pull->peer->address != peer->address) return false;
  pull->nonce = payload.nonce;
  pull->request_received = true;
  pull->updated = Transfer::Clock::now();
  pull->attempts = settings_.retransmit_attempt_count;
  send_acknowledgement(*pull);
  return true;
}

void EVAProtocol::on_acknowledgement(const PeerPtr& peer, const AcknowledgementPayload& payload) {
  if (shutting_down_) return;
  auto out = outgoing_.find(peer->public_key_bin());
  // An acknowledgement matching our own outgoing nonce is never read as an answer to a pull.
  const bool ours = out != outgoing_.end() && out->second->nonce == payload.nonce;
  // The serving side of our read request names the nonce to acknowledge under (window 0).
  if (!ours && adopt_serving_nonce(peer, payload)) return;
  auto transfer = find_transfer(outgoing_, peer, payload.nonce, "incoming acknowledgement");
  if (!transfer) return;
  transfer->updated = Transfer::Clock::now();
  // The peer has answered, so request_sender stops resending the write request.
  transfer->request_received = true;
  // The receiver asks past the last block only after taking the end marker: with 3 data blocks,
  // data_list holds 3 blocks plus the empty one, the next window starts at 4, and 4 > 3 finishes
  // the send.
  if (payload.number > transfer->block_count) {
    finish_with_result(transfer, TransferResult{peer, transfer->info, transfer->data, transfer->nonce});
    return;
  }
  // A peer may not ask for more than our window at once.
  send_window(*transfer, payload.number, std::min(payload.window_size, settings_.window_size));
}

// ---- errors and finishing

void EVAProtocol::on_error_message(const PeerPtr& peer, const ErrorPayload& payload) {
  if (shutting_down_) return;
  // The flag gives the sender's direction, so an error from a peer's incoming transfer ends our
  // outgoing one, and the reverse.
  auto& container = payload.incoming ? outgoing_ : incoming_;
  auto transfer = find_transfer(container, peer, payload.nonce, "incoming error");
  if (!transfer) return;
  // Marked remote, since the failure was reported by the peer.
  finish_with_error(transfer, make_transfer_exception(payload.code, payload.message, transfer, true));
}

std::shared_ptr<Transfer> EVAProtocol::find_transfer(Container& container, const PeerPtr& peer, std::uint32_t nonce,
                                                     const char* message_name) {
  // Both a missing transfer and a mismatched nonce or address give nullptr, so handlers simply
  // drop the message.
  auto found = container.find(peer->public_key_bin());
  if (found == container.end()) {
    if (community_.log_allowed()) {
      logger_->warn("No transfer found with peer {} associated with {}.", peer->to_string(), message_name);
    }
    return nullptr;
  }
  if (found->second->nonce != nonce || found->second->peer->address != peer->address) {
    // A message from another address is a replay at best.
    if (community_.log_allowed()) {
      // Cuts the first nine characters, the "incoming " prefix, so "incoming data" is logged as
      // "data".
      logger_->warn("Cannot handle {} from peer {} - nonce mismatch.", std::string(message_name).substr(9),
                    peer->to_string());
    }
    return nullptr;
  }
  return found->second;
}

// An exception that is not a transfer exception goes out with the generic transfer_error code and
// its description as the message.
void EVAProtocol::send_error(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
  std::string fallback;
  const auto* exception = as_transfer_exception(error, fallback);
  ErrorPayload payload;
  payload.incoming = transfer->incoming();
  payload.code = static_cast<std::uint32_t>(exception ? exception->code() : EVAErrorCode::transfer_error);
  payload.nonce = transfer->nonce;
  payload.message = exception ? exception->what() : fallback;
  // The message is cut to block_size minus 9 bytes before sending.
  const auto limit = settings_.block_size - 9;
  if (payload.message.size() > limit) payload.message.resize(limit);
  send_message(*transfer, ERROR, payload);
  // The local side fails with the same error it reported.
  finish_with_error(transfer, error);
}

void EVAProtocol::finish_with_error(const std::shared_ptr<Transfer>& transfer, std::exception_ptr error) {
  // Only the first outcome counts; later errors or results for the same transfer are ignored,
  // which also stops repeated callbacks.
  if (transfer->finished) return;
  transfer->finished = true;
  logger_->warn("Finish with exception: {}|Peer: {}", describe(error), transfer->peer->to_string());
  transfer->future.set_exception(error);
  if (on_error_) spawn(on_error_(transfer->peer, error), "EVA on_error");
  release(transfer);
}

// Incoming transfers report through on_receive_, outgoing ones through on_send_complete_; the
// callback runs as its own task.
void EVAProtocol::finish_with_result(const std::shared_ptr<Transfer>& transfer, TransferResult result) {
  if (transfer->finished) return;
  transfer->finished = true;
  transfer->future.set_result(result);
  const auto& callback = transfer->incoming() ? on_receive_ : on_send_complete_;
  if (callback) spawn(callback(std::move(result)), "EVA result callback");
  release(transfer);
}

// Cancels the transfer's tasks, frees its buffers and removes it from the queue. It leaves the
// peer's slot only if this very transfer holds it, since rejected transfers never did and a newer
// one may, and then starts queued transfers.
void EVAProtocol::release(const std::shared_ptr<Transfer>& transfer) {
  transfer->tasks.cancel();
  transfer->data.clear();
  transfer->data.shrink_to_fit();
  transfer->data_list.clear();
  transfer->window.reset();
  std::erase(scheduled_, transfer);
  auto& container = container_for(*transfer);
  auto found = container.find(transfer->peer->public_key_bin());
  if (found != container.end() && found->second == transfer) {
    container.erase(found);
    send_scheduled();
  }
}

// Only the first call finishes transfers; every call waits until all spawned tasks, including
// callbacks spawned while finishing, have ended.
common::awaitable<void> EVAProtocol::shutdown() {
  if (!shutting_down_) {
    shutting_down_ = true;
    // Takes the queue out so send_scheduled, called from release, has nothing left to start.
    auto scheduled = std::move(scheduled_);
    scheduled_.clear();
    std::vector<std::shared_ptr<Transfer>> running;
    // Copies the running transfers first, since finishing them erases entries from the containers
    // being walked.
    for (auto* container : {&incoming_, &outgoing_}) {
      for (auto& [key, transfer] : *container) running.push_back(transfer);
    }
    running.insert(running.end(), scheduled.begin(), scheduled.end());
    for (auto& transfer : running) {
      finish_with_error(transfer, std::make_exception_ptr(TransferException("Terminated due to shutdown", transfer)));
    }
  }
  co_await idle_.wait();
}

}  // namespace vorn
