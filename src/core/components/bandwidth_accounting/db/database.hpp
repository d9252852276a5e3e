// The bandwidth ledger ("bandwidth.db"): the latest transaction of every ordered pair of
// peers, balances computed from them, and the history of the own balance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/components/bandwidth_accounting/db/transaction.hpp"
#include "core/utilities/db/corvane_database.hpp"

namespace corvane::bandwidth {

struct BalanceHistoryItem {
  std::int64_t timestamp = 0;  // milliseconds since the epoch
  std::int64_t balance = 0;
};

class BandwidthDatabase {
 public:
  static constexpr int CURRENT_VERSION = 9;
  static constexpr std::size_t MAX_HISTORY_ITEMS = 100;

  struct Options {
    // Keeps every transaction instead of the latest per pair (data collection only).
    bool store_all_transactions = false;
    // Synchronous writes off (GUI test mode).
    bool disable_sync = false;
  };

  // Opens or creates the ledger at `path` (or CorvaneDatabase::MEMORY) for the peer whose
  // 74-byte public key is `my_public_key`.
  BandwidthDatabase(std::filesystem::path path, std::string my_public_key, Options options);
  BandwidthDatabase(std::filesystem::path path, std::string my_public_key)
      : BandwidthDatabase(std::move(path), std::move(my_public_key), Options{}) {}
  ~BandwidthDatabase();
  BandwidthDatabase(const BandwidthDatabase&) = delete;
  BandwidthDatabase& operator=(const BandwidthDatabase&) = delete;

  const std::string& my_public_key() const { return my_public_key_; }

  // Stores a transaction. Normally the pair's earlier transactions are replaced, in the same
  // database transaction; in data-collection mode a transaction already stored is skipped.
  // When the own key is a party, the own balance afterwards joins the history (at most 100
  // entries). Database errors reach the caller.
  void insert(const BandwidthTransactionData& transaction);

  // The pair's stored transaction with the highest sequence number.
  std::optional<BandwidthTransactionData> get_latest_transaction(const std::string& public_key_a,
                                                                 const std::string& public_key_b);
  // Stored transactions with the own key as a party: the `limit` most recently stored (all
  // without a limit), oldest first.
  std::vector<BandwidthTransactionData> get_my_latest_transactions(std::optional<std::size_t> limit = std::nullopt);
  // The same for any key.
  std::vector<BandwidthTransactionData> get_latest_transactions(const std::string& public_key,
                                                                std::optional<std::size_t> limit = 100);

  // The key's countersigned transaction as the paid party (B) with the largest amount.
  std::optional<BandwidthTransactionData> get_largest_given_transaction(const std::string& public_key);

  // Sums of amounts with the key as A (taken) or B (given), held at the largest signed 64-bit
  // number.
  std::int64_t get_total_taken(const std::string& public_key);
  std::int64_t get_total_given(const std::string& public_key);
  // Given minus taken; may be negative.
  std::int64_t get_balance(const std::string& public_key);
  std::int64_t get_my_balance() { return get_balance(my_public_key_); }
  // Distinct B parties of the key's transactions as A, and distinct A parties as B.
  std::int64_t get_num_peers_helped(const std::string& public_key);
  std::int64_t get_num_peers_helped_by(const std::string& public_key);

  std::vector<BalanceHistoryItem> get_history();
  // Whether (A, B, sequence number) is stored.
  bool has_transaction(const BandwidthTransactionData& transaction);
  // Number of stored transactions.
  std::int64_t count_transactions();

  db::CorvaneDatabase& database() { return *database_; }
  void shutdown();

 private:
  void create_schema(db::Connection& connection);
  // Column names come from code only.
  std::int64_t sum_amounts(const char* key_column, const std::string& public_key);
  std::int64_t count_counterparties(const char* counted_column, const char* key_column, const std::string& public_key);
  std::vector<BandwidthTransactionData> select_transactions(const std::string& where, const std::vector<db::Value>& values,
                                                            std::optional<std::size_t> limit);

  std::string my_public_key_;
  Options options_;
  std::unique_ptr<db::CorvaneDatabase> database_;
};

}  // namespace corvane::bandwidth
