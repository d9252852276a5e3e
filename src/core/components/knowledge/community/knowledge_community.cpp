// Requests, answers and the checks of received operations.
#include "core/components/knowledge/community/knowledge_community.hpp"

#include <algorithm>

#include "core/components/knowledge/db/validation.hpp"
#include "core/errors.hpp"

namespace corvane::knowledge {

void OperationsRequests::validate_peer(const std::string& member_id) {
  auto found = counters_.find(member_id);
  // Each announced response uses one credit of the sender; an unknown peer, or one with no credit
  // left, is refused.
  if (found == counters_.end() || found->second <= 0)
    throw PeerValidationError("Peer has exhausted his response count " + vorn::to_hex(member_id));
  --found->second;
}

bool ResponseBudget::take(const std::string& member_id, std::int64_t count, Clock::time_point now) {
  // Once a full window has passed, the totals and per-peer counts all start again from zero.
  if (now - window_start_ >= window_) {
    window_start_ = now;
    used_ = 0;
    used_by_peer_.clear();
  }
  auto& by_peer = used_by_peer_[member_id];
  // A request is taken whole or refused: with a per-peer limit of 10, a peer that used 8 and asks
  // for 5 is refused, not granted 2.
  if (used_ + count > total_ || by_peer + count > per_peer_) {
    // operator[] above created an entry; removing it when empty keeps refused peers from filling
    // the map.
    if (by_peer == 0) used_by_peer_.erase(member_id);
    return false;
  }
  used_ += count;
  by_peer += count;
  return true;
}

KnowledgeCommunity::KnowledgeCommunity(vorn::CommunitySettings settings, KnowledgeDatabase& database,
                                       vorn::PrivateKey key)
    : KnowledgeCommunity(std::move(settings), database, std::move(key), Options{}) {}

KnowledgeCommunity::KnowledgeCommunity(vorn::CommunitySettings settings, KnowledgeDatabase& database,
                                       vorn::PrivateKey key, Options options)
    : CorvaneCommunity(*vorn::from_hex(COMMUNITY_ID_HEX), "KnowledgeCommunity", std::move(settings)),
      database_(database),
      key_(std::move(key)),
      options_(options),
      budget_(vorn::seconds(options.request_interval), MAX_ANSWERED_PER_PEER, MAX_ANSWERED_TOTAL) {
  add_signed_handler<RequestStatementOperationMessage>(
      [this](const vorn::PeerPtr& peer, const RequestStatementOperationMessage& message) { on_request(peer, message); });
  add_signed_handler<StatementOperationMessage>(
      [this](const vorn::PeerPtr& peer, const StatementOperationMessage& message) { on_operation(peer, message); });
  // Requests are sent at a fixed interval, and every credit is cleared at a slower one, so unused
  // credits do not last.
  register_task("request_operations", [this] { request_operations(); }, vorn::seconds(options_.request_interval),
                vorn::seconds(options_.request_interval));
  register_task("clear_requests", [this] { requests_.clear_requests(); }, vorn::seconds(CLEAR_ALL_REQUESTS_INTERVAL),
                vorn::seconds(CLEAR_ALL_REQUESTS_INTERVAL));
}

std::string KnowledgeCommunity::sign(const StatementOperation& operation) const {
  return key_.signature(pack_operation(operation));
}

void KnowledgeCommunity::request_operations() {
  const auto peers = get_peers();
  if (peers.empty()) return;
  // One random peer is asked per round; registering its credit first lets on_operation accept up
  // to that many operations from it.
  const auto& peer = peers[vorn::secure_random_uniform(static_cast<std::uint32_t>(peers.size()))];
  requests_.register_peer(peer->mid(), REQUESTED_OPERATIONS_COUNT);
  logger_->debug("-> request {} operations from peer {}", REQUESTED_OPERATIONS_COUNT, vorn::to_hex(peer->mid()));
  ez_send(peer, RequestStatementOperationMessage{REQUESTED_OPERATIONS_COUNT});
}

void KnowledgeCommunity::on_request(const vorn::PeerPtr& peer, const RequestStatementOperationMessage& message) {
  // The asked count is bounded before use: 0 or a negative number becomes 1, and a larger number
  // becomes REQUESTED_OPERATIONS_COUNT.
  const auto count = std::clamp<std::int64_t>(message.count, 1, REQUESTED_OPERATIONS_COUNT);
  logger_->debug("<- peer {} requested {} operations", vorn::to_hex(peer->mid()), count);
  // The budget is charged before the shutdown check, so a request that arrives during shutdown
  // still uses it.
  if (!budget_.take(peer->mid(), count)) {
    log_dropped(peer->address, RequestStatementOperationMessage::msg_id, "the answer budget is spent");
    return;
  }
  if (is_shutting_down()) return;
  register_anonymous_task("answer_operations", [this, peer, count]() { return answer(peer, count); });
}

common::awaitable<void> KnowledgeCommunity::answer(vorn::PeerPtr peer, std::int64_t count) {
  // The database query runs through run_threaded and is then awaited.
  auto pending = database_.database().run_threaded(
      [this, count] { return database_.get_operations_for_gossip(static_cast<std::size_t>(count)); });
  const auto operations = co_await std::move(pending);
  std::size_t sent = 0;
  for (const auto& stored : operations) {
    try {
      // Stored operations are checked again; an invalid one is skipped and not counted in `sent`.
      validate_operation(stored.operation);
    } catch (const ValidationError& error) {
      logger_->warn("A stored operation is not valid and is not sent: {} ({})", stored.operation.to_string(),
                    error.what());
      continue;
    }
    ez_send(peer, StatementOperationMessage{pack_operation(stored.operation), stored.signature});
    ++sent;
  }
  logger_->debug("-> sent {} operations to peer {}", sent, vorn::to_hex(peer->mid()));
}

void KnowledgeCommunity::on_operation(const vorn::PeerPtr& peer, const StatementOperationMessage& message) {
  const auto id = StatementOperationMessage::msg_id;
  StatementOperation operation;
  std::optional<vorn::PublicKey> creator;
  try {
    operation = unpack_operation(message.operation);
  } catch (const vorn::PackError& error) {
    log_dropped(peer->address, id, std::string("undecodable operation: ") + error.what());
    return;
  }
  creator = vorn::PublicKey::try_from_bin(operation.creator_public_key);
  // The creator key and signature size are checked before any credit is used, so malformed
  // messages cost the peer nothing.
  if (!creator || message.signature.size() != vorn::SIGNATURE_SIZE) {
    log_dropped(peer->address, id, "no valid creator key or signature");
    return;
  }
  try {
    // The credit is used before the signature is verified, so an operation with a bad signature
    // still uses one.
    requests_.validate_peer(peer->mid());
    if (!creator->verify(message.signature, message.operation))
      throw ValidationError("Invalid signature for " + operation.to_string());
    validate_operation(operation);
    // Clock 0 is refused here, even if validate_operation accepts it.
    if (operation.clock < 1) throw ValidationError("The clock of a signed operation starts at 1");
  } catch (const std::exception& error) {
    log_dropped(peer->address, id, error.what());
    return;
  }
  if (is_shutting_down()) return;
  // The operation is moved into the task and the signature copied, because storing runs after this
  // handler returns.
  register_anonymous_task("store_operation", [this, operation = std::move(operation), signature = message.signature]() {
    return store(operation, signature);
  });
}

common::awaitable<void> KnowledgeCommunity::store(StatementOperation operation, std::string signature) {
  auto pending = database_.database().run_threaded([this, operation, signature]() -> std::optional<bool> {
    db::Transaction transaction(database_.database(), db::TransactionMode::Write);
    // A clock far ahead of what the creator had would freeze its statement.
    if (operation.clock > database_.get_clock(operation) + CLOCK_LEAP_LIMIT) return std::nullopt;
    const bool added = database_.add_operation(operation, signature);
    transaction.commit();
    return added;
  });
  const auto added = co_await std::move(pending);
  // An empty result means the clock check refused the operation; false means add_operation added
  // nothing and is not logged.
  if (!added) {
    logger_->warn("Operation dropped, its clock leaps too far ahead: {}", operation.to_string());
  } else if (*added) {
    logger_->info("+ operation added ({} \"{}\" {})", operation.object, operation.predicate, operation.subject);
  }
}

}  // namespace corvane::knowledge
