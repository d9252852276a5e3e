// The bandwidth accounting community: peers get their bandwidth transactions countersigned
// (message 1) and gossip the latest transactions they are part of (message 2 asks for them).
// It also builds the signed transactions the tunnel community's circuit payouts send.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/components/bandwidth_accounting/db/transaction.hpp"
#include "core/components/vorn/corvane_community.hpp"
#include "vorn/tasks/request_cache.hpp"

namespace corvane::bandwidth {

inline constexpr std::uint8_t MSG_TRANSACTION = 1;
inline constexpr std::uint8_t MSG_QUERY_TRANSACTIONS = 2;

// Message 1: a transaction and the request ID its countersigned answer echoes (0: gossip).
struct BandwidthTransactionPayload {
  static constexpr std::uint8_t msg_id = MSG_TRANSACTION;
  BandwidthTransactionData transaction;
  std::uint32_t request_id = 0;
  template <typename F>
  void fields(F& f) {
    transaction.fields(f);
    f(vorn::Format::I, request_id);
  }
};

// Message 2: asks for the receiver's own latest transactions.
struct BandwidthTransactionQueryPayload {
  static constexpr std::uint8_t msg_id = MSG_QUERY_TRANSACTIONS;
  template <typename F>
  void fields(F&) {}
};

class BandwidthAccountingCommunity : public CorvaneCommunity {
 public:
  static constexpr const char* COMMUNITY_ID_HEX = "79b25f2867739261780faefede8f25038de9975d";
  static constexpr const char* TESTNET_COMMUNITY_ID_HEX = "e7de42f46f9ef225f4a5fc32ed0a0ce9a8ea4af6";
  static constexpr const char* SIGN_CACHE = "bandwidth-tx-sign";
  static constexpr double SIGN_TIMEOUT = 3600;

  struct Options {
    bool testnet = false;
    // Seconds between queries to a random peer; a peer's query is answered once per interval.
    double query_interval = 30;
    std::size_t max_tx_returned_in_query = 10;
    double sign_timeout = SIGN_TIMEOUT;
  };

  // `database` belongs to the caller and outlives the community's unload.
  BandwidthAccountingCommunity(vorn::CommunitySettings settings, BandwidthDatabase& database, Options options,
                               nlohmann::json settings_section = nullptr);
  ~BandwidthAccountingCommunity() override;

  // "bandwidth" or "bandwidth_testnet": the ledger's file name without ".db".
  static std::string database_name(bool testnet);
  static std::string community_id_for(bool testnet);

  // The next transaction from us (A) to the peer with this key (B): the pair's next sequence
  // number and running total plus `amount`, signed as A. Not stored.
  BandwidthTransactionData construct_signed_transaction(const std::string& peer_public_key, std::uint64_t amount);
  // Constructs, stores and sends a transaction for countersigning; completes with the
  // countersigned transaction. Fails with vorn::FutureCancelled when no answer comes in
  // time, and with the database's error when storing fails.
  common::awaitable<BandwidthTransactionData> do_payout(vorn::PeerPtr peer, std::uint64_t amount);
  void send_transaction(const BandwidthTransactionData& transaction, const vorn::Address& address,
                        std::uint32_t request_id);
  // Countersigns as B (the own key must be B).
  void countersign(BandwidthTransactionData& transaction) const;

  // {"id", "total_given", "total_taken", "num_peers_helped", "num_peers_helped_by"}.
  nlohmann::json get_statistics();
  BandwidthDatabase& database() { return database_; }
  vorn::RequestCache& request_cache() { return request_cache_; }
  const Options& options() const { return options_; }

  // Asks one random peer of this community for its transactions.
  void query_random_peer();

  common::awaitable<void> unload() override;

 private:
  void on_transaction(const vorn::Address& source, const BandwidthTransactionPayload& payload);
  void on_transaction_as_b(const vorn::Address& source, const BandwidthTransactionPayload& payload);
  void on_transaction_as_a(const BandwidthTransactionPayload& payload);
  void on_gossiped_transaction(const BandwidthTransactionData& transaction);
  void on_query(const vorn::Address& source);

  BandwidthDatabase& database_;
  Options options_;
  vorn::RequestCache request_cache_;
  // When each peer (by key) was last answered a query.
  std::map<std::string, std::chrono::steady_clock::time_point> last_query_answered_;
};

}  // namespace corvane::bandwidth
