// The wrapper every SQLite database of the core goes through: one connection per thread,
// explicit transaction scopes, corruption marking and repair at the next open, slow
// transaction reports, and a worker pool for long database work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/async.hpp"
#include "common/logging.hpp"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace corvane::db {

class Connection;
class CorvaneDatabase;

// Raw bytes bound as a BLOB (a plain std::string binds as TEXT).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// A value bound to a statement parameter or returned by a user function.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A database error that is not corruption (syntax, constraint, busy, ...). Carries SQLite's
// extended result code.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }
  // The primary result code (SQLITE_CONSTRAINT, SQLITE_ERROR, ...).
  int primary_code() const { return code_ & 0xff; }

 private:
  int code_;
};

// One prepared statement on a connection. Every step goes through the corruption check and
// is timed for the slow-transaction report.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  // A released statement goes back to its connection's cache of prepared statements.
  Statement(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, const Value& value);
  Statement& bind(int index, std::int64_t value) { return bind(index, Value(value)); }
  Statement& bind(int index, int value) { return bind(index, Value(static_cast<std::int64_t>(value))); }
  Statement& bind(int index, double value) { return bind(index, Value(value)); }
  Statement& bind_text(int index, std::string_view text) { return bind(index, Value(std::string(text))); }
  Statement& bind_blob(int index, std::string_view bytes) { return bind(index, Value(Blob{std::string(bytes)})); }
  Statement& bind_null(int index) { return bind(index, Value()); }
  // Binds the values in order, starting at parameter 1.
  Statement& bind_all(const std::vector<Value>& values);

  // Moves to the next row; false when there is none.
  bool step();
  // Runs the statement to its end; returns the number of changed rows.
  int exec();
  // Makes the statement ready to run again (bindings stay).
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  std::int64_t get_int(int column) const;
  double get_double(int column) const;
  std::string get_text(int column) const;
  std::string get_blob(int column) const;
  std::optional<std::int64_t> get_optional_int(int column) const;
  const std::string& sql() const { return sql_; }

 private:
  Connection* connection_;
  std::string sql_;
  std::unique_ptr<SQLite::Statement> statement_;
};

// Arguments of a user-defined SQL function.
class FunctionArguments {
 public:
  FunctionArguments(int count, sqlite3_value** values) : count_(count), values_(values) {}
  int size() const { return count_; }
  bool is_null(int index) const;
  std::int64_t get_int(int index) const;
  double get_double(int index) const;
  std::string get_text(int index) const;

 private:
  int count_;
  sqlite3_value** values_;
};

using ScalarFunction = std::function<Value(const FunctionArguments&)>;

// One SQLite connection, used by a single thread at a time.
class Connection {
 public:
  Connection(CorvaneDatabase& owner, const std::string& filename);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // Runs SQL text without parameters (may hold several statements).
  void execute(std::string_view sql);
  // Prepares, binds and runs one statement; returns the number of changed rows.
  int execute(std::string_view sql, const std::vector<Value>& values);
  // The first column of the first row, if any.
  std::optional<Value> query_value(std::string_view sql, const std::vector<Value>& values = {});

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const { return transaction_depth_ > 0; }

  // Registers a deterministic scalar SQL function; an exception it raises is re-raised to
  // the caller of the statement that ran it.
  void create_scalar_function(const std::string& name, int arguments, ScalarFunction function);

  CorvaneDatabase& owner() const { return *owner_; }
  sqlite3* handle() const;

 private:
  friend class Statement;
  friend class Transaction;
  friend class FunctionHolder;

  // Turns a caught SQLite error into DatabaseIsCorrupted (marking the file) or DatabaseError;
  // an error kept from a user function wins.
  [[noreturn]] void raise(const std::exception& error, int code);
  void record_query(const std::string& sql, std::chrono::steady_clock::duration took);

  // Prepared statements come back here when released and are reused for the same text.
  std::unique_ptr<SQLite::Statement> take_cached(const std::string& sql);
  void give_back(const std::string& sql, std::unique_ptr<SQLite::Statement> statement) noexcept;

  CorvaneDatabase* owner_;
  std::unique_ptr<SQLite::Database> database_;
  std::map<std::string, std::vector<std::unique_ptr<SQLite::Statement>>, std::less<>> statement_cache_;
  int transaction_depth_ = 0;
  std::exception_ptr function_error_;
  struct TransactionStats;
  TransactionStats* stats_ = nullptr;  // of the outermost open transaction
};

enum class TransactionMode {
  Read,   // BEGIN (deferred)
  Write,  // BEGIN IMMEDIATE: takes the write lock at the start
};

// A transaction scope on the calling thread's connection. Scopes nest: only the outermost
// begins and commits; leaving the outermost without commit() rolls back. The outermost scope
// reports itself when it took longer than the database's slow threshold.
class Transaction {
 public:
  explicit Transaction(CorvaneDatabase& database, TransactionMode mode = TransactionMode::Read,
                       std::source_location where = std::source_location::current());
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  Connection& connection() const { return *connection_; }
  Connection* operator->() const { return connection_; }

 private:
  void finish(bool commit);

  CorvaneDatabase* database_;
  Connection* connection_;
  bool outermost_;
  bool done_ = false;
  TransactionMode mode_;
  std::source_location where_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration lock_wait_{};
  std::unique_ptr<Connection::TransactionStats> stats_;
};

// Counts of executed statements for the slow-transaction report.
struct QueryStatistics {
  std::int64_t count = 0;
  double total_seconds = 0;
  std::int64_t distinct = 0;
  double slowest_seconds = 0;
  std::string slowest_sql;

  void add(const std::string& sql, double seconds, bool new_statement);
  // "No database queries performed", or "3 queries executed in a total of 0.120 seconds"
  // followed, when several distinct statements ran, by the slowest one.
  std::string summary() const;
};

class CorvaneDatabase {
 public:
  struct Options {
    // Runs on every new connection after the standard pragmas: functions, extra pragmas.
    std::function<void(Connection&)> setup_connection;
    // Synchronous writes off (GUI test mode).
    bool disable_sync = false;
    // Reports transactions longer than this.
    std::chrono::duration<double> slow_threshold = std::chrono::duration<double>(1.0);
    // Worker threads for run_threaded.
    int worker_threads = 2;
  };

  // The in-memory marker: a database that lives as long as this object.
  static constexpr const char* MEMORY = ":memory:";

  // Runs the corruption recovery for `path` (unless in memory); opens nothing yet.
  CorvaneDatabase(std::filesystem::path path, Options options);
  explicit CorvaneDatabase(std::filesystem::path path);
  ~CorvaneDatabase();
  CorvaneDatabase(const CorvaneDatabase&) = delete;
  CorvaneDatabase& operator=(const CorvaneDatabase&) = delete;

  // The calling thread's connection, opened on first use.
  Connection& connection();
  // Closes the calling thread's connection (a later use opens a new one).
  void close_thread_connection();
  // Stops the workers and closes every connection. Connections must not be in use.
  void close();

  // Runs `function` on a worker thread, inside no transaction; the coroutine resumes on its
  // own executor with the result or the error. Callers keep the returned awaitable in a
  // variable before awaiting it: GCC 12 may destroy temporaries of an await expression twice.
  template <typename Function>
  auto run_threaded(Function function) -> common::awaitable<std::invoke_result_t<Function>> {
    return common::run_blocking(worker_executor(), std::move(function));
  }
  // The worker pool's executor.
  common::Executor worker_executor();
  // Runs `function` on the database's one writer thread (started on first use), beside the
  // worker pool: long runs of writes queue there one after the other instead of taking the
  // workers that answer reads. Same rules as run_threaded.
  template <typename Function>
  auto run_writing(Function function) -> common::awaitable<std::invoke_result_t<Function>> {
    return common::run_blocking(writer_executor(), std::move(function));
  }
  common::Executor writer_executor();
  // Write transactions of this process waiting for the write lock now: a long run of writes
  // lets them in between its batches.
  int writers_waiting() const { return writers_waiting_.load(std::memory_order_relaxed); }

  bool is_memory() const { return memory_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path marker_path() const;
  // Size of the file on disk; 0 in memory.
  std::int64_t file_size() const;

  // Creates the marker; the next open of the path starts from a fresh file.
  void mark_corrupted();
  const Options& options() const { return options_; }

  // Process-wide switch of the slow-transaction report (the core switches it on at start).
  static void set_slow_transaction_tracking(bool enabled);
  static bool slow_transaction_tracking();
  // Statistics of every statement this process ran on any database.
  static QueryStatistics application_statistics();

 private:
  friend class Connection;
  friend class Transaction;

  std::filesystem::path path_;
  bool memory_;
  std::string filename_;  // what SQLite opens
  Options options_;
  std::mutex mutex_;
  std::map<std::thread::id, std::unique_ptr<Connection>> connections_;
  std::unique_ptr<Connection> memory_anchor_;  // keeps a shared in-memory database alive
  struct Workers;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Workers> writer_;
  std::atomic<int> writers_waiting_{0};
  common::Logger logger_;
};

// If the marker of `path` exists, deletes the database file, then the marker (logging both),
// so that the next open creates a fresh database. Returns whether it did.
bool recover_if_marked_corrupted(const std::filesystem::path& path);

// The text of "db_version" in MiscData of the database at `path`: `default_value` when the
// file or the table does not exist; throws std::runtime_error when the table has no such row.
// Runs the corruption recovery first.
std::int64_t get_db_version(const std::filesystem::path& path, std::int64_t default_value);

// The largest value of `column` in `table` (names from code, never from outside), 0 when empty.
std::int64_t get_max(Connection& connection, std::string_view table, std::string_view column = "rowid");

}  // namespace corvane::db
