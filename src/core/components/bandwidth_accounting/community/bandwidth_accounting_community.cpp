// Countersigning, payouts and gossip of bandwidth transactions.
#include "core/components/bandwidth_accounting/community/bandwidth_accounting_community.hpp"

#include <random>

#include "core/errors.hpp"
#include "vorn/tasks/future.hpp"

namespace corvane::bandwidth {

namespace {

// Holds a transaction sent for countersigning until the answer comes back.
class SignRequestCache : public vorn::RandomNumberCache {
 public:
  // Registers the entry under the SIGN_CACHE prefix with the given time-out; the number the cache
  // assigns is sent as the request ID and looked up again in on_transaction_as_a when the answer
  // arrives.
  SignRequestCache(BandwidthTransactionData transaction, double timeout, common::Logger logger)
      : RandomNumberCache(BandwidthAccountingCommunity::SIGN_CACHE, timeout),
        transaction(std::move(transaction)),
        logger_(std::move(logger)) {}
  // Cancelling the future ends do_payout's wait, which then throws vorn::FutureCancelled.
  void on_timeout() override {
    logger_->info("Sign request for transaction {} timed out!", transaction.to_string());
    countersigned.cancel();
  }
  BandwidthTransactionData transaction;
  // Completed once by on_transaction_as_a; its done() check turns away any later answer for the
  // same entry.
  vorn::Future<BandwidthTransactionData> countersigned;

 private:
  common::Logger logger_;
};

// Seeded once per thread from std::random_device; used only to pick the peer in query_random_peer.
std::mt19937_64& random_engine() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

std::string BandwidthAccountingCommunity::database_name(bool testnet) {
  return testnet ? "bandwidth_testnet" : "bandwidth";
}

// The ID and the community name in the constructor both follow the same testnet flag, so the two
// networks get distinct communities.
std::string BandwidthAccountingCommunity::community_id_for(bool testnet) {
  return *vorn::from_hex(testnet ? TESTNET_COMMUNITY_ID_HEX : COMMUNITY_ID_HEX);
}

BandwidthAccountingCommunity::BandwidthAccountingCommunity(vorn::CommunitySettings settings,
                                                           BandwidthDatabase& database, Options options,
                                                           nlohmann::json settings_section)
    : CorvaneCommunity(community_id_for(options.testnet),
                       options.testnet ? "BandwidthAccountingTestnetCommunity" : "BandwidthAccountingCommunity",
                       settings, std::move(settings_section)),
      database_(database),
      options_(options),
      request_cache_(settings.executor) {
  // Both messages arrive unsigned and are dispatched by payload type; the query carries no fields,
  // so only its source matters.
  add_unsigned_handler<BandwidthTransactionPayload>(
      [this](const vorn::Address& source, const BandwidthTransactionPayload& payload) { on_transaction(source, payload); });
  add_unsigned_handler<BandwidthTransactionQueryPayload>(
      [this](const vorn::Address& source, const BandwidthTransactionQueryPayload&) { on_query(source); });
  // With a query interval of zero or below no periodic task is registered; on_query still uses the
  // same value as its throttle, and with 0 every entry is pruned at once, so each query from a
  // known peer is answered.
  if (options_.query_interval > 0) {
    register_task("query_peers", [this] { query_random_peer(); }, vorn::seconds(options_.query_interval),
                  vorn::seconds(options_.query_interval));
  }
}

BandwidthAccountingCommunity::~BandwidthAccountingCommunity() = default;

// ---- payouts

BandwidthTransactionData BandwidthAccountingCommunity::construct_signed_transaction(const std::string& peer_public_key,
                                                                                    std::uint64_t amount) {
  // Transactions are cumulative per ordered pair: with a stored latest of sequence 4 and amount
  // 700, a payout of 300 yields sequence 5 and amount 1000; with nothing stored it is sequence 1
  // and amount 300.
  const auto& my_key = my_peer()->public_key_bin();
  const auto latest = database_.get_latest_transaction(my_key, peer_public_key);
  BandwidthTransactionData transaction;
  transaction.sequence_number = latest ? latest->sequence_number + 1 : 1;
  transaction.public_key_a = my_key;
  transaction.public_key_b = peer_public_key;
  transaction.amount = add_clamped(latest ? latest->amount : 0, amount);
  transaction.timestamp = now_milliseconds();
  // true signs as party A; countersign passes false to sign as B.
  transaction.sign(*my_peer()->private_key(), true);
  return transaction;
}

common::awaitable<BandwidthTransactionData> BandwidthAccountingCommunity::do_payout(vorn::PeerPtr peer,
                                                                                    std::uint64_t amount) {
  auto transaction = construct_signed_transaction(peer->public_key_bin(), amount);
  // Stored before sending, so the own ledger holds the A-signed transaction even when no answer
  // ever arrives.
  database_.insert(transaction);
  // A null entry means the cache no longer accepts requests; the transaction is already stored by
  // then.
  auto cache = request_cache_.add(std::make_shared<SignRequestCache>(transaction, options_.sign_timeout, logger_));
  if (!cache) throw std::runtime_error("The bandwidth community is unloading");
  logger_->info("Asking {} to countersign {}", peer->to_string(), transaction.to_string());
  // The cache number travels as the 32-bit request ID, which the countersigning peer echoes back.
  send_transaction(transaction, peer->address, static_cast<std::uint32_t>(cache->number()));
  // The wait ends with the answer, the cache's time-out, or the cache's end at unload; the
  // answered entry is dropped here, after the wait.
  auto countersigned = cache->countersigned;
  const auto finished = cache->finished_token();
  try {
    auto result = co_await countersigned.get(finished);
    request_cache_.pop(SIGN_CACHE, cache->number());
    co_return result;
  } catch (const common::Cancelled&) {
  }
  // Both the time-out and the unload cancellation end here, so callers see a single exception type
  // for "no answer".
  throw vorn::FutureCancelled();
}

void BandwidthAccountingCommunity::send_transaction(const BandwidthTransactionData& transaction,
                                                    const vorn::Address& address, std::uint32_t request_id) {
  BandwidthTransactionPayload payload;
  payload.transaction = transaction;
  payload.request_id = request_id;
  send_packet(address, ezr_pack(payload, false));
}

void BandwidthAccountingCommunity::countersign(BandwidthTransactionData& transaction) const {
  transaction.sign(*my_peer()->private_key(), false);
}

// ---- receiving transactions

void BandwidthAccountingCommunity::on_transaction(const vorn::Address& source,
                                                  const BandwidthTransactionPayload& payload) {
  const auto& transaction = payload.transaction;
  // Invalid transactions are dropped before any role check or database access.
  if (!transaction.is_valid()) {
    logger_->info("Transaction {} not valid, ignoring it", transaction.to_string());
    return;
  }
  const auto& my_key = my_peer()->public_key_bin();
  try {
    // The B role is checked first, so a transaction naming the own key on both sides takes the
    // countersigning path.
    if (transaction.public_key_b == my_key) {
      on_transaction_as_b(source, payload);
    } else if (transaction.public_key_a == my_key) {
      on_transaction_as_a(payload);
    } else {
      on_gossiped_transaction(transaction);
    }
  } catch (const DatabaseIsCorrupted&) {
    common::report_unhandled_error(std::current_exception(), "BandwidthAccountingCommunity.on_transaction");
  }
}

void BandwidthAccountingCommunity::on_transaction_as_b(const vorn::Address& source,
                                                       const BandwidthTransactionPayload& payload) {
  const auto latest = database_.get_latest_transaction(payload.transaction.public_key_a, payload.transaction.public_key_b);
  // We never countersign a total at or below the one we hold. For example, with 1000 stored and
  // 800 offered, the stored 1000 record goes back under the same request ID, so A's cache entry
  // accepts it as the answer.
  if (latest && latest->amount >= payload.transaction.amount) {
    logger_->info("Received older bandwidth transaction from peer {} - sending back the latest one", source.to_string());
    send_transaction(*latest, source, payload.request_id);
    return;
  }
  // Copied because the payload is const; the countersigned copy is stored and then echoed to the
  // sender.
  auto transaction = payload.transaction;
  countersign(transaction);
  database_.insert(transaction);
  send_transaction(transaction, source, payload.request_id);
}

void BandwidthAccountingCommunity::on_transaction_as_a(const BandwidthTransactionPayload& payload) {
  const auto& transaction = payload.transaction;
  // A null result means no entry with this ID exists under SIGN_CACHE, for example after a
  // time-out.
  auto cache = request_cache_.get_as<SignRequestCache>(SIGN_CACHE, payload.request_id);
  // Only the peer we asked answers, and only with its countersignature.
  if (!cache || cache->countersigned.done() || cache->transaction.public_key_b != transaction.public_key_b ||
      !transaction.has_signature_b()) {
    logger_->info("Received bandwidth transaction {} without associated cache entry, ignoring it",
                  transaction.to_string());
    return;
  }
  // The answer is what the peer holds for the pair: our own transaction countersigned, or its
  // later one when ours was behind. Either way it is at least what we stored.
  const auto latest = database_.get_latest_transaction(transaction.public_key_a, transaction.public_key_b);
  // The >= lets the countersigned copy replace our A-only copy of the same total. For example,
  // stored sequence 5 with amount 1000 signed only by A is replaced by the answer with that same
  // amount carrying B's signature.
  if (!latest || transaction.amount >= latest->amount) database_.insert(transaction);
  // Wakes the do_payout waiting on this entry, which then pops it.
  cache->countersigned.set_result(transaction);
}

void BandwidthAccountingCommunity::on_gossiped_transaction(const BandwidthTransactionData& transaction) {
  // Third parties' records count only when both sides signed and they are newer than ours.
  if (!transaction.has_signature_b()) return;
  const auto latest = database_.get_latest_transaction(transaction.public_key_a, transaction.public_key_b);
  // Gossip is ordered by sequence number, whereas the countersigning paths compare amounts.
  if (latest && latest->sequence_number >= transaction.sequence_number) return;
  database_.insert(transaction);
}

// ---- gossip

void BandwidthAccountingCommunity::query_random_peer() {
  const auto peers = get_peers();
  if (peers.empty()) return;
  // The range is valid because an empty list returned above.
  std::uniform_int_distribution<std::size_t> pick(0, peers.size() - 1);
  const auto& peer = peers[pick(random_engine())];
  logger_->debug("Querying the transactions of peer {}:{}", peer->address.host(), peer->address.port);
  send_packet(peer->address, ezr_pack(BandwidthTransactionQueryPayload{}, false));
}

void BandwidthAccountingCommunity::on_query(const vorn::Address& source) {
  // An answer is up to ten datagrams for one small one: only for peers we know, and at most
  // once per query interval each.
  auto peer = network().get_verified_by_address(source);
  // The peer must be verified and must list this community among its services; otherwise the query
  // is dropped.
  if (!peer || !network().get_services_for_peer(peer).count(community_id())) {
    log_dropped(source, MSG_QUERY_TRANSACTIONS, "query from an unknown peer");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options_.query_interval));
  // Pruning on every query keeps the map limited to peers answered within the last interval. With
  // a 30-second interval, a peer answered at t=0 is refused at t=20 and answered again at t=31.
  std::erase_if(last_query_answered_, [&](const auto& entry) { return now - entry.second >= interval; });
  if (last_query_answered_.count(peer->public_key_bin())) {
    log_dropped(source, MSG_QUERY_TRANSACTIONS, "query within the query interval");
    return;
  }
  last_query_answered_[peer->public_key_bin()] = now;
  // Request ID 0 marks these as gossip rather than answers to a sign request.
  for (const auto& transaction : database_.get_my_latest_transactions(options_.max_tx_returned_in_query))
    send_transaction(transaction, source, 0);
}

nlohmann::json BandwidthAccountingCommunity::get_statistics() {
  const auto& my_key = my_peer()->public_key_bin();
  // Every figure is computed from the ledger for the own key.
  return {{"id", vorn::to_hex(my_key)},
          {"total_given", database_.get_total_given(my_key)},
          {"total_taken", database_.get_total_taken(my_key)},
          {"num_peers_helped", database_.get_num_peers_helped(my_key)},
          {"num_peers_helped_by", database_.get_num_peers_helped_by(my_key)}};
}

common::awaitable<void> BandwidthAccountingCommunity::unload() {
  // The request cache is shut first, so pending sign requests end (their waits finish via the
  // finished token) before the community itself unloads.
  co_await request_cache_.shutdown();
  co_await CorvaneCommunity::unload();
}

}  // namespace corvane::bandwidth
