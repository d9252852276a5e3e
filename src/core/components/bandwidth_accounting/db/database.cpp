// The bandwidth ledger over SQLite.
#include "core/components/bandwidth_accounting/db/database.hpp"

#include <algorithm>

#include "core/utilities/db/table.hpp"

namespace corvane::bandwidth {

namespace {

using db::ColumnType;
using db::Transaction;
using db::TransactionMode;

// The primary key allows one row per (sequence, A, B); the two key indexes serve the per-key
// lookups and sums; MiscData holds the db_version row.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS "BandwidthTransaction" (
  "sequence_number" INTEGER NOT NULL,
  "public_key_a" BLOB NOT NULL,
  "public_key_b" BLOB NOT NULL,
  "signature_a" BLOB NOT NULL,
  "signature_b" BLOB NOT NULL,
  "amount" INTEGER NOT NULL,
  "timestamp" INTEGER NOT NULL,
  PRIMARY KEY ("sequence_number", "public_key_a", "public_key_b")
);
CREATE INDEX IF NOT EXISTS "idx_bandwidthtransaction__public_key_a" ON "BandwidthTransaction" ("public_key_a");
CREATE INDEX IF NOT EXISTS "idx_bandwidthtransaction__public_key_b" ON "BandwidthTransaction" ("public_key_b");
CREATE TABLE IF NOT EXISTS "BandwidthHistory" (
  "rowid" INTEGER PRIMARY KEY,
  "timestamp" INTEGER NOT NULL,
  "balance" INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS "MiscData" (
  "name" TEXT NOT NULL PRIMARY KEY,
  "value" TEXT
);
)sql";

// A stored transaction as its row; integers are kept as SQLite's signed 64-bit numbers.
struct TransactionRow {
  // Read back so that select_transactions can order by storage order; to_row leaves it at 0.
  std::int64_t rowid = 0;
  std::int64_t sequence_number = 0;
  std::string public_key_a;
  std::string public_key_b;
  std::string signature_a;
  std::string signature_b;
  std::int64_t amount = 0;
  std::int64_t timestamp = 0;
};

const db::Table<TransactionRow>& transaction_table() {
  // Built once on first use; each column name is mapped to the TransactionRow member it fills.
  static const db::Table<TransactionRow> table(
      "BandwidthTransaction", {{"rowid", ColumnType::Integer, &TransactionRow::rowid},
                               {"sequence_number", ColumnType::Integer, &TransactionRow::sequence_number},
                               {"public_key_a", ColumnType::Blob, &TransactionRow::public_key_a},
                               {"public_key_b", ColumnType::Blob, &TransactionRow::public_key_b},
                               {"signature_a", ColumnType::Blob, &TransactionRow::signature_a},
                               {"signature_b", ColumnType::Blob, &TransactionRow::signature_b},
                               {"amount", ColumnType::Integer, &TransactionRow::amount},
                               {"timestamp", ColumnType::Integer, &TransactionRow::timestamp}});
  return table;
}

TransactionRow to_row(const BandwidthTransactionData& transaction) {
  TransactionRow row;
  row.sequence_number = transaction.sequence_number;
  row.public_key_a = transaction.public_key_a;
  row.public_key_b = transaction.public_key_b;
  row.signature_a = transaction.signature_a;
  row.signature_b = transaction.signature_b;
  // Amounts and timestamps above MAX_AMOUNT are stored as MAX_AMOUNT before the conversion to
  // SQLite's signed integer.
  row.amount = static_cast<std::int64_t>(std::min(transaction.amount, MAX_AMOUNT));
  row.timestamp = static_cast<std::int64_t>(std::min(transaction.timestamp, MAX_AMOUNT));
  return row;
}

BandwidthTransactionData from_row(const TransactionRow& row) {
  BandwidthTransactionData transaction;
  // Sequence numbers are narrowed back to 32 bits, and negative stored amounts or timestamps are
  // read as 0.
  transaction.sequence_number = static_cast<std::uint32_t>(row.sequence_number);
  transaction.public_key_a = row.public_key_a;
  transaction.public_key_b = row.public_key_b;
  transaction.signature_a = row.signature_a;
  transaction.signature_b = row.signature_b;
  transaction.amount = static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.amount));
  transaction.timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.timestamp));
  return transaction;
}

// Keys and signatures are bound as BLOBs to match the column types, so equality tests compare them
// as bytes.
db::Value blob(const std::string& bytes) { return db::Blob{bytes}; }

}  // namespace

BandwidthDatabase::BandwidthDatabase(std::filesystem::path path, std::string my_public_key, Options options)
    : my_public_key_(std::move(my_public_key)), options_(options) {
  db::CorvaneDatabase::Options database_options;
  database_options.disable_sync = options_.disable_sync;
  // The trust graph is composed on a worker; everything else runs on the caller's thread.
  database_options.worker_threads = 1;
  database_ = std::make_unique<db::CorvaneDatabase>(std::move(path), std::move(database_options));
  // The existence check and the schema creation share one write transaction, so a half-created
  // schema is never committed.
  Transaction transaction(*database_, TransactionMode::Write);
  auto& connection = transaction.connection();
  const bool exists =
      connection.query_value("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'BandwidthTransaction'")
          .has_value();
  // An existing file keeps its tables and its db_version row untouched.
  if (!exists) create_schema(connection);
  transaction.commit();
}

BandwidthDatabase::~BandwidthDatabase() { shutdown(); }

// Called both directly and by the destructor; the check covers a database that was never created.
void BandwidthDatabase::shutdown() {
  if (database_) database_->close();
}

void BandwidthDatabase::create_schema(db::Connection& connection) {
  connection.execute(SCHEMA);
  connection.execute("INSERT OR REPLACE INTO MiscData (name, value) VALUES ('db_version', ?)",
                     {std::to_string(CURRENT_VERSION)});
}

void BandwidthDatabase::insert(const BandwidthTransactionData& transaction) {
  // Replacing the pair's transaction is one database transaction: a crash between the delete
  // and the insert must not lose the pair's running total.
  Transaction scope(*database_, TransactionMode::Write);
  auto& connection = scope.connection();
  auto row = to_row(transaction);
  if (options_.store_all_transactions) {
    // In data-collection mode a transaction already stored under its primary key is skipped rather
    // than written again.
    if (has_transaction(transaction)) return;
  } else {
    // Removes every row of this ordered pair, so in normal mode each (A, B) pair keeps exactly one
    // row; (B, A) is a separate pair.
    connection.execute("DELETE FROM BandwidthTransaction WHERE public_key_a = ? AND public_key_b = ?",
                       {blob(transaction.public_key_a), blob(transaction.public_key_b)});
  }
  transaction_table().insert(connection, row);

  // The balance is read after the new row is in, so the history entry already includes it.
  if (transaction.public_key_a == my_public_key_ || transaction.public_key_b == my_public_key_) {
    connection.execute("INSERT INTO BandwidthHistory (timestamp, balance) VALUES (?, ?)",
                       {static_cast<std::int64_t>(now_milliseconds()), get_my_balance()});
    const auto count = std::get<std::int64_t>(*connection.query_value("SELECT COUNT(*) FROM BandwidthHistory"));
    // With the limit at 100, a count of 101 deletes the single oldest entry; entries with equal
    // timestamps go in rowid order.
    if (count > static_cast<std::int64_t>(MAX_HISTORY_ITEMS)) {
      connection.execute("DELETE FROM BandwidthHistory WHERE rowid IN (SELECT rowid FROM BandwidthHistory "
                         "ORDER BY timestamp, rowid LIMIT ?)",
                         {count - static_cast<std::int64_t>(MAX_HISTORY_ITEMS)});
    }
  }
  scope.commit();
}

// The highest rowids are selected, then reversed. For example, with rowids 1 to 5 and a limit of
// 2, rows 5 and 4 are read and returned as 4, 5.
std::vector<BandwidthTransactionData> BandwidthDatabase::select_transactions(const std::string& where,
                                                                             const std::vector<db::Value>& values,
                                                                             std::optional<std::size_t> limit) {
  Transaction scope(*database_);
  std::string tail = "ORDER BY t.rowid DESC";
  auto bound = values;
  if (limit) {
    tail += " LIMIT ?";
    bound.emplace_back(static_cast<std::int64_t>(*limit));
  }
  const auto rows = transaction_table().select(scope.connection(), where, bound, tail);
  std::vector<BandwidthTransactionData> transactions;
  transactions.reserve(rows.size());
  // The most recent ones were picked; callers get them in storage order.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) transactions.push_back(from_row(*it));
  return transactions;
}

std::optional<BandwidthTransactionData> BandwidthDatabase::get_latest_transaction(const std::string& public_key_a,
                                                                                  const std::string& public_key_b) {
  Transaction scope(*database_);
  // In normal mode the pair has at most one row; in data-collection mode the highest sequence
  // number wins.
  const auto rows = transaction_table().select(scope.connection(), "t.public_key_a = ? AND t.public_key_b = ?",
                                               {blob(public_key_a), blob(public_key_b)},
                                               "ORDER BY t.sequence_number DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return from_row(rows.front());
}

std::vector<BandwidthTransactionData> BandwidthDatabase::get_my_latest_transactions(std::optional<std::size_t> limit) {
  return get_latest_transactions(my_public_key_, limit);
}

std::vector<BandwidthTransactionData> BandwidthDatabase::get_latest_transactions(const std::string& public_key,
                                                                                 std::optional<std::size_t> limit) {
  return select_transactions("t.public_key_a = ? OR t.public_key_b = ?", {blob(public_key), blob(public_key)}, limit);
}

std::optional<BandwidthTransactionData> BandwidthDatabase::get_largest_given_transaction(const std::string& public_key) {
  Transaction scope(*database_);
  // Rows still holding EMPTY_SIGNATURE as B's signature are left out, so only countersigned
  // transactions count.
  const auto rows = transaction_table().select(scope.connection(), "t.public_key_b = ? AND t.signature_b != ?",
                                               {blob(public_key), blob(EMPTY_SIGNATURE)},
                                               "ORDER BY t.amount DESC LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return from_row(rows.front());
}

std::int64_t BandwidthDatabase::sum_amounts(const char* key_column, const std::string& public_key) {
  Transaction scope(*database_);
  auto statement =
      scope->prepare(std::string("SELECT amount FROM BandwidthTransaction WHERE ") + key_column + " = ?");
  statement.bind(1, blob(public_key));
  // Summed here, held at the top: SQLite's SUM fails on overflow, and gossiped amounts are
  // chosen by others.
  std::uint64_t total = 0;
  while (statement.step())
    total = add_clamped(total, static_cast<std::uint64_t>(std::max<std::int64_t>(0, statement.get_int(0))));
  return static_cast<std::int64_t>(total);
}

std::int64_t BandwidthDatabase::get_total_taken(const std::string& public_key) {
  return sum_amounts("public_key_a", public_key);
}

std::int64_t BandwidthDatabase::get_total_given(const std::string& public_key) {
  return sum_amounts("public_key_b", public_key);
}

// When A pays B a total of 1000, A's taken and B's given both rise by 1000, giving B +1000 and A
// -1000.
std::int64_t BandwidthDatabase::get_balance(const std::string& public_key) {
  // Both totals are at most the largest signed number, so the difference fits.
  return get_total_given(public_key) - get_total_taken(public_key);
}

// Counts distinct counterparties, not transactions: three rows from A to the same B count as one.
std::int64_t BandwidthDatabase::count_counterparties(const char* counted_column, const char* key_column,
                                                     const std::string& public_key) {
  Transaction scope(*database_);
  return std::get<std::int64_t>(*scope->query_value(std::string("SELECT COUNT(DISTINCT ") + counted_column +
                                                        ") FROM BandwidthTransaction WHERE " + key_column + " = ?",
                                                    {blob(public_key)}));
}

std::int64_t BandwidthDatabase::get_num_peers_helped(const std::string& public_key) {
  return count_counterparties("public_key_b", "public_key_a", public_key);
}

std::int64_t BandwidthDatabase::get_num_peers_helped_by(const std::string& public_key) {
  return count_counterparties("public_key_a", "public_key_b", public_key);
}

std::vector<BalanceHistoryItem> BandwidthDatabase::get_history() {
  Transaction scope(*database_);
  std::vector<BalanceHistoryItem> items;
  // Oldest first, with rowid breaking ties between equal timestamps.
  auto statement = scope->prepare("SELECT timestamp, balance FROM BandwidthHistory ORDER BY timestamp, rowid");
  while (statement.step()) items.push_back({statement.get_int(0), statement.get_int(1)});
  return items;
}

// Matches exactly the primary-key columns, which is what insert's skip in data-collection mode
// relies on.
bool BandwidthDatabase::has_transaction(const BandwidthTransactionData& transaction) {
  Transaction scope(*database_);
  return scope
      ->query_value("SELECT 1 FROM BandwidthTransaction WHERE sequence_number = ? AND public_key_a = ? AND "
                    "public_key_b = ?",
                    {static_cast<std::int64_t>(transaction.sequence_number), blob(transaction.public_key_a),
                     blob(transaction.public_key_b)})
      .has_value();
}

std::int64_t BandwidthDatabase::count_transactions() {
  Transaction scope(*database_);
  return std::get<std::int64_t>(*scope->query_value("SELECT COUNT(*) FROM BandwidthTransaction"));
}

}  // namespace corvane::bandwidth
