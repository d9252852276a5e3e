// Connections, statements, transaction scopes and the corruption marker of every core
// database.
#include "core/utilities/db/corvane_database.hpp"

#include <sqlite3.h>
#include <pthread.h>

#include <set>
#include <sstream>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/errors.hpp"

namespace corvane::db {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Each connection waits up to 120 000 ms for a lock held by another connection before SQLite
// reports the database busy.
constexpr int BUSY_TIMEOUT_MS = 120 * 1000;
// Distinct statements remembered for the application-wide statistics; beyond this the
// statements are still counted but no longer told apart.
constexpr std::size_t MAX_TRACKED_STATEMENTS = 2000;

// Off by default; while off, record_query returns at once and transactions attach no
// per-transaction statistics.
std::atomic<bool> tracking_enabled{false};
// Numbers the in-memory database names, so each in-memory CorvaneDatabase in the process gets a
// memdb file of its own.
std::atomic<int> memory_counter{0};

// Process-wide query statistics; the mutex guards both fields because record_query runs on every
// thread's connection.
struct ApplicationStatistics {
  std::mutex mutex;
  std::set<std::string> seen;
  QueryStatistics statistics;
};

ApplicationStatistics& application() {
  static ApplicationStatistics stats;
  return stats;
}

double seconds(SteadyClock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Extended result codes keep the primary code in their low 8 bits, so masking with 0xff maps every
// corruption variant to SQLITE_CORRUPT or SQLITE_NOTADB.
bool is_corruption_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Prefers the extended code; -1 means none was recorded, and then the primary code is used.
int code_of(const SQLite::Exception& error) {
  return error.getExtendedErrorCode() != -1 ? error.getExtendedErrorCode() : error.getErrorCode();
}

// Used in slow-transaction reports: the pthread name when one is set and non-empty, otherwise the
// thread id as text.
std::string thread_name() {
  char name[64] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && name[0]) return name;
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

const common::Logger& log() {
  static const auto logger = common::get_logger("CorvaneDatabase");
  return logger;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Statistics

void QueryStatistics::add(const std::string& sql, double took, bool new_statement) {
  // Ties go to the later query because of >=, so an equally slow query replaces the one kept in
  // slowest_sql.
  ++count;
  total_seconds += took;
  if (new_statement) ++distinct;
  if (took >= slowest_seconds) {
    slowest_seconds = took;
    slowest_sql = sql;
  }
}

// The slowest query is named only when more than one distinct statement was seen, each of its
// lines indented four spaces. E.g. count 3 and total 0.5 give "3 queries executed in a total of
// 0.500 seconds".
std::string QueryStatistics::summary() const {
  if (count == 0) return "No database queries performed";
  std::string text = count == 1 ? "1 query" : fmt::format("{} queries", count);
  text += fmt::format(" executed in a total of {:.3f} seconds", total_seconds);
  if (distinct > 1) {
    text += fmt::format(";\nThe slowest query ({:.3f} seconds) is:\n", slowest_seconds);
    std::istringstream lines(slowest_sql);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
      if (!first) text += "\n";
      text += "    " + line;
      first = false;
    }
  }
  return text;
}

// Per-transaction counterpart of the application statistics, with no cap on distinct statements;
// owned by the outermost Transaction and reached through Connection::stats_.
struct Connection::TransactionStats {
  QueryStatistics statistics;
  std::set<std::string> seen;
};

// ---------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& connection, std::string_view sql) : connection_(&connection), sql_(sql) {
  // Reuses a cached prepared statement of the same text when one is free. Otherwise it prepares a
  // new one, and a prepare failure goes through raise so corruption still gets marked.
  statement_ = connection.take_cached(sql_);
  if (statement_) return;
  try {
    statement_ = std::make_unique<SQLite::Statement>(*connection.database_, sql_);
  } catch (const SQLite::Exception& error) {
    connection.raise(error, code_of(error));
  }
}

// Giving the statement back resets it and clears its bindings, so the next Statement of the same
// text starts fresh; a moved-from Statement holds nothing and gives nothing back.
Statement::~Statement() {
  if (statement_) connection_->give_back(sql_, std::move(statement_));
}
Statement::Statement(Statement&&) noexcept = default;

// Indices are 1-based as in SQLite. monostate binds NULL, and the last alternative is the Blob,
// bound from its bytes.
Statement& Statement::bind(int index, const Value& value) {
  try {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) statement_->bind(index);
          else if constexpr (std::is_same_v<T, std::int64_t>) statement_->bind(index, static_cast<int64_t>(v));
          else if constexpr (std::is_same_v<T, double>) statement_->bind(index, v);
          else if constexpr (std::is_same_v<T, std::string>) statement_->bind(index, v);
          else statement_->bind(index, v.bytes.data(), static_cast<int>(v.bytes.size()));
        },
        value);
  } catch (const SQLite::Exception& error) {
    connection_->raise(error, code_of(error));
  }
  return *this;
}

Statement& Statement::bind_all(const std::vector<Value>& values) {
  // Binds in order: values[0] goes to parameter 1, values[1] to parameter 2.
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

// The time is recorded on both paths, before raise on failure, so failed queries count in the
// statistics too. True means a row is ready to read.
bool Statement::step() {
  const auto started = SteadyClock::now();
  bool row = false;
  try {
    row = statement_->executeStep();
  } catch (const SQLite::Exception& error) {
    connection_->record_query(sql_, SteadyClock::now() - started);
    connection_->raise(error, code_of(error));
  }
  connection_->record_query(sql_, SteadyClock::now() - started);
  return row;
}

// Steps until no row remains, discarding any rows, then reads how many rows the last INSERT,
// UPDATE or DELETE on this connection changed.
int Statement::exec() {
  const auto started = SteadyClock::now();
  int changed = 0;
  try {
    while (statement_->executeStep()) {
    }
    changed = sqlite3_changes(connection_->handle());
  } catch (const SQLite::Exception& error) {
    connection_->record_query(sql_, SteadyClock::now() - started);
    connection_->raise(error, code_of(error));
  }
  connection_->record_query(sql_, SteadyClock::now() - started);
  return changed;
}

void Statement::reset() {
  try {
    statement_->reset();
  } catch (const SQLite::Exception& error) {
    connection_->raise(error, code_of(error));
  }
}

int Statement::column_count() const { return statement_->getColumnCount(); }
bool Statement::is_null(int column) const { return statement_->isColumnNull(column); }
int Statement::column_type(int column) const { return statement_->getColumn(column).getType(); }
std::int64_t Statement::get_int(int column) const { return statement_->getColumn(column).getInt64(); }
double Statement::get_double(int column) const { return statement_->getColumn(column).getDouble(); }

// The empty default avoids a null pointer for NULL columns, and the length comes from getBytes, so
// embedded zero bytes are kept.
std::string Statement::get_text(int column) const {
  const auto value = statement_->getColumn(column);
  const char* text = value.getText("");
  return std::string(text, static_cast<std::size_t>(value.getBytes()));
}

// A NULL or empty blob gives a null pointer and becomes an empty string.
std::string Statement::get_blob(int column) const {
  const auto value = statement_->getColumn(column);
  const auto* data = static_cast<const char*>(value.getBlob());
  if (!data) return {};
  return std::string(data, static_cast<std::size_t>(value.getBytes()));
}

std::optional<std::int64_t> Statement::get_optional_int(int column) const {
  if (is_null(column)) return std::nullopt;
  return get_int(column);
}

// ---------------------------------------------------------------------------------------
// User functions

bool FunctionArguments::is_null(int index) const { return sqlite3_value_type(values_[index]) == SQLITE_NULL; }
std::int64_t FunctionArguments::get_int(int index) const { return sqlite3_value_int64(values_[index]); }
double FunctionArguments::get_double(int index) const { return sqlite3_value_double(values_[index]); }

// Text is fetched before the byte count so the count refers to the converted UTF-8 text; a NULL
// argument gives an empty string.
std::string FunctionArguments::get_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values_[index]));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(values_[index])));
}

// Lives as the SQL function's user data. SQLite deletes it through destroy when the function is
// replaced or the connection closes.
class FunctionHolder {
 public:
  FunctionHolder(Connection& connection, ScalarFunction function)
      : connection_(&connection), function_(std::move(function)) {}

  // No exception may cross the SQLite C boundary. Each one becomes an SQL error, and only the
  // first is kept on the connection so raise rethrows it instead of SQLite's generic message. Text
  // and blob results use SQLITE_TRANSIENT because v dies when call returns.
  static void call(sqlite3_context* context, int count, sqlite3_value** values) {
    auto* self = static_cast<FunctionHolder*>(sqlite3_user_data(context));
    try {
      const Value result = self->function_(FunctionArguments(count, values));
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) sqlite3_result_null(context);
            else if constexpr (std::is_same_v<T, std::int64_t>) sqlite3_result_int64(context, v);
            else if constexpr (std::is_same_v<T, double>) sqlite3_result_double(context, v);
            else if constexpr (std::is_same_v<T, std::string>)
              sqlite3_result_text(context, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            else sqlite3_result_blob(context, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
          },
          result);
    } catch (const std::exception& error) {
      if (!self->connection_->function_error_) self->connection_->function_error_ = std::current_exception();
      sqlite3_result_error(context, error.what(), -1);
    } catch (...) {
      if (!self->connection_->function_error_) self->connection_->function_error_ = std::current_exception();
      sqlite3_result_error(context, "unknown error in a user function", -1);
    }
  }

  static void destroy(void* pointer) { delete static_cast<FunctionHolder*>(pointer); }

 private:
  Connection* connection_;
  ScalarFunction function_;
};

// ---------------------------------------------------------------------------------------
// Connection

Connection::Connection(CorvaneDatabase& owner, const std::string& filename) : owner_(&owner) {
  // Opened without SQLite's own mutex, since CorvaneDatabase::connection keeps one connection per
  // thread. URI names are allowed for the in-memory memdb file name.
  try {
    database_ = std::make_unique<SQLite::Database>(
        filename, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
        BUSY_TIMEOUT_MS);
  } catch (const SQLite::Exception& error) {
    raise(error, code_of(error));
  }
  if (!owner.is_memory()) {
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA synchronous = NORMAL");
  }
  execute("PRAGMA temp_store = MEMORY");
  execute("PRAGMA foreign_keys = ON");
  if (owner.options().disable_sync) execute("PRAGMA synchronous = 0");
  if (owner.options().setup_connection) owner.options().setup_connection(*this);
}

Connection::~Connection() {
  // Statements must be finalized before their database closes.
  statement_cache_.clear();
}

// Removes the statement from the cache while it is in use, so two live Statements never share one
// prepared statement.
std::unique_ptr<SQLite::Statement> Connection::take_cached(const std::string& sql) {
  auto found = statement_cache_.find(sql);
  if (found == statement_cache_.end() || found->second.empty()) return nullptr;
  auto statement = std::move(found->second.back());
  found->second.pop_back();
  return statement;
}

// This runs from a destructor, so it never throws. A statement that fails to reset is dropped. At
// most 256 texts and 4 copies per text are kept, and any extra statement is simply destroyed.
void Connection::give_back(const std::string& sql, std::unique_ptr<SQLite::Statement> statement) noexcept {
  // Texts built for one query (long IN lists) would fill the cache: keep a bounded set.
  constexpr std::size_t MAX_CACHED_TEXTS = 256;
  constexpr std::size_t MAX_COPIES = 4;
  if (statement->tryReset() != SQLITE_OK) return;
  try {
    statement->clearBindings();
    auto found = statement_cache_.find(sql);
    if (found == statement_cache_.end()) {
      if (statement_cache_.size() >= MAX_CACHED_TEXTS) return;
      found = statement_cache_.emplace(sql, std::vector<std::unique_ptr<SQLite::Statement>>{}).first;
    }
    if (found->second.size() < MAX_COPIES) found->second.push_back(std::move(statement));
  } catch (...) {
  }
}

sqlite3* Connection::handle() const { return database_->getHandle(); }

// A user function's own exception wins over SQLite's report of it. Corruption codes leave the
// marker file, so the file is deleted at the next open, and then throw DatabaseIsCorrupted; every
// other code throws DatabaseError.
void Connection::raise(const std::exception& error, int code) {
  if (function_error_) {
    auto kept = std::exchange(function_error_, nullptr);
    std::rethrow_exception(kept);
  }
  if (is_corruption_code(code)) {
    owner_->mark_corrupted();
    throw DatabaseIsCorrupted(fmt::format("{}: {}", owner_->path().string(), error.what()));
  }
  throw DatabaseError(error.what(), code);
}

// Transaction statistics tell every text apart. Application statistics stop adding new texts after
// 2000, so later unseen texts are still counted but with fresh = false.
void Connection::record_query(const std::string& sql, SteadyClock::duration took) {
  if (!tracking_enabled.load(std::memory_order_relaxed)) return;
  const double took_seconds = seconds(took);
  if (stats_) {
    const bool fresh = stats_->seen.insert(sql).second;
    stats_->statistics.add(sql, took_seconds, fresh);
  }
  auto& app = application();
  std::lock_guard lock(app.mutex);
  bool fresh = false;
  if (app.seen.size() < MAX_TRACKED_STATEMENTS) fresh = app.seen.insert(sql).second;
  app.statistics.add(sql, took_seconds, fresh);
}

// Runs SQL text that may hold several statements, with no parameters, and does not use the
// statement cache.
void Connection::execute(std::string_view sql) {
  const auto started = SteadyClock::now();
  const std::string text(sql);
  try {
    database_->exec(text);
  } catch (const SQLite::Exception& error) {
    record_query(text, SteadyClock::now() - started);
    raise(error, code_of(error));
  }
  record_query(text, SteadyClock::now() - started);
}

int Connection::execute(std::string_view sql, const std::vector<Value>& values) {
  auto statement = prepare(sql);
  statement.bind_all(values);
  return statement.exec();
}

// Gives nullopt when no row comes back and a monostate Value for a NULL first column. Only the
// first column of the first row is read, and any other type is returned as text.
std::optional<Value> Connection::query_value(std::string_view sql, const std::vector<Value>& values) {
  auto statement = prepare(sql);
  statement.bind_all(values);
  if (!statement.step()) return std::nullopt;
  switch (statement.column_type(0)) {
    case SQLITE_NULL:
      return Value();
    case SQLITE_INTEGER:
      return Value(statement.get_int(0));
    case SQLITE_FLOAT:
      return Value(statement.get_double(0));
    case SQLITE_BLOB:
      return Value(Blob{statement.get_blob(0)});
    default:
      return Value(statement.get_text(0));
  }
}

std::int64_t Connection::last_insert_rowid() const { return database_->getLastInsertRowid(); }
int Connection::changes() const { return sqlite3_changes(handle()); }

void Connection::create_scalar_function(const std::string& name, int arguments, ScalarFunction function) {
  auto* holder = new FunctionHolder(*this, std::move(function));
  // Registered as deterministic UTF-8; SQLite then owns the holder and frees it through destroy.
  const int result = sqlite3_create_function_v2(handle(), name.c_str(), arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                                holder, &FunctionHolder::call, nullptr, nullptr,
                                                &FunctionHolder::destroy);
  if (result != SQLITE_OK) throw DatabaseError("Cannot register the SQL function " + name, result);
}

// ---------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(CorvaneDatabase& database, TransactionMode mode, std::source_location where)
    : database_(&database), connection_(&database.connection()), outermost_(connection_->transaction_depth_ == 0),
      mode_(mode), where_(where), started_(SteadyClock::now()) {
  // Nested transactions only raise the depth. Only the outermost sends BEGIN and COMMIT or
  // ROLLBACK, so an inner rollback undoes nothing by itself.
  if (!outermost_) {
    ++connection_->transaction_depth_;
    return;
  }
  // Statistics stay attached to the connection for the outermost transaction's lifetime and are
  // detached in finish or on a failed BEGIN.
  if (tracking_enabled.load(std::memory_order_relaxed)) {
    stats_ = std::make_unique<Connection::TransactionStats>();
    connection_->stats_ = stats_.get();
  }
  const auto before_lock = SteadyClock::now();
  const bool writing = mode == TransactionMode::Write;
  // writers_waiting_ counts writers blocked in BEGIN IMMEDIATE, which takes the write lock at once
  // and may wait up to the busy timeout. The count drops again on success and on failure.
  if (writing) database.writers_waiting_.fetch_add(1, std::memory_order_relaxed);
  try {
    connection_->execute(writing ? "BEGIN IMMEDIATE" : "BEGIN");
  } catch (...) {
    if (writing) database.writers_waiting_.fetch_sub(1, std::memory_order_relaxed);
    connection_->stats_ = nullptr;
    throw;
  }
  if (writing) database.writers_waiting_.fetch_sub(1, std::memory_order_relaxed);
  // The depth rises only after BEGIN succeeded, so a failed constructor leaves the depth
  // unchanged.
  lock_wait_ = SteadyClock::now() - before_lock;
  ++connection_->transaction_depth_;
}

// A transaction that was never committed is rolled back here. Errors are only logged because the
// destructor must not throw.
Transaction::~Transaction() {
  if (done_) return;
  try {
    finish(false);
  } catch (const std::exception& error) {
    log()->warn("Rollback failed: {}", error.what());
  }
}

void Transaction::commit() {
  if (done_) return;
  finish(true);
}

void Transaction::finish(bool commit) {
  // done_ is set first, so the destructor after a throwing commit does nothing more.
  done_ = true;
  --connection_->transaction_depth_;
  if (!outermost_) return;
  // When BEGIN returned; for writers the lock is counted as held from here to the end.
  const auto locked_at = started_ + lock_wait_;
  std::exception_ptr error;
  try {
    connection_->execute(commit ? "COMMIT" : "ROLLBACK");
  } catch (...) {
    error = std::current_exception();
    if (commit) {
      // A failed COMMIT leaves the transaction open: end it so the connection stays usable.
      try {
        if (!sqlite3_get_autocommit(connection_->handle())) connection_->execute("ROLLBACK");
      } catch (...) {
      }
    }
  }
  connection_->stats_ = nullptr;
  const auto ended = SteadyClock::now();
  const auto duration = ended - started_;
  // Reported only when statistics were on at BEGIN and the whole transaction outlasted
  // slow_threshold; readers show zero wait and hold. E.g. a write that waited 0.2 s and ran 1.5 s
  // in all reports about 1.300 s held.
  if (stats_ && duration > std::chrono::duration_cast<SteadyClock::duration>(database_->options().slow_threshold)) {
    const auto held = mode_ == TransactionMode::Write ? ended - locked_at : SteadyClock::duration{};
    const auto wait = mode_ == TransactionMode::Write ? lock_wait_ : SteadyClock::duration{};
    std::string report = "Long db_session detected.\nSession info:\n";
    report += fmt::format("    Thread: '{}'\n", thread_name());
    report += fmt::format("    db_session duration: {:.3f} seconds\n", seconds(duration));
    report += fmt::format("    db_session waited for the exclusive lock for {:.3f} seconds\n", seconds(wait));
    report += fmt::format("    db_session held exclusive lock for {:.3f} seconds\n", seconds(held));
    report += "The db_session stack:\n";
    report += fmt::format("  File \"{}\", line {}, in {}\n", where_.file_name(), where_.line(), where_.function_name());
    report += "\nQueries statistics for the current db_session:\n";
    report += stats_->statistics.summary() + "\n";
    report += "\nQueries statistics for the entire application:\n";
    report += CorvaneDatabase::application_statistics().summary();
    log()->warn("{}", report);
  }
  // The COMMIT or ROLLBACK error is rethrown only after statistics are detached and the report is
  // written.
  if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------------------
// CorvaneDatabase

struct CorvaneDatabase::Workers {
  explicit Workers(int threads) : pool(static_cast<std::size_t>(threads)) {}
  boost::asio::thread_pool pool;
};

CorvaneDatabase::CorvaneDatabase(fs::path path) : CorvaneDatabase(std::move(path), Options{}) {}

CorvaneDatabase::CorvaneDatabase(fs::path path, Options options)
    : path_(std::move(path)), memory_(path_ == MEMORY), options_(std::move(options)),
      logger_(common::get_logger("CorvaneDatabase")) {
  if (memory_) {
    // An in-memory database that every thread's connection shares. The "memdb" file system locks
    // like a file, so connections wait for each other through the busy timeout; a shared cache
    // would fail them at once with "database table is locked" while another thread writes.
    filename_ = fmt::format("file:/corvane-memory-{}-{}?vfs=memdb", ::getpid(), memory_counter++);
    // Holds a connection open for the database's whole life, so the shared in-memory file outlives
    // per-thread connections; close() releases it last.
    memory_anchor_ = std::make_unique<Connection>(*this, filename_);
  } else {
    // File databases need an absolute path, and a marker left by an earlier corruption deletes the
    // file before any connection opens.
    if (!path_.is_absolute()) throw std::invalid_argument("Database path must be absolute: " + path_.string());
    recover_if_marked_corrupted(path_);
    filename_ = path_.string();
  }
  // At least one worker thread, even when the option is zero or negative.
  workers_ = std::make_unique<Workers>(std::max(1, options_.worker_threads));
}

CorvaneDatabase::~CorvaneDatabase() { close(); }

// One connection per thread, created on first use and kept until close_thread_connection or close.
// The lookup and the insert take the lock separately, but each thread writes only under its own
// id.
Connection& CorvaneDatabase::connection() {
  const auto id = std::this_thread::get_id();
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    if (found != connections_.end()) return *found->second;
  }
  // Opening may take a while (WAL recovery); do it outside the lock.
  auto created = std::make_unique<Connection>(*this, filename_);
  std::lock_guard lock(mutex_);
  auto& slot = connections_[id];
  slot = std::move(created);
  return *slot;
}

void CorvaneDatabase::close_thread_connection() {
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(std::this_thread::get_id());
    if (found == connections_.end()) return;
    // The connection is moved out so it is destroyed after the lock is released, when closing
    // leaves scope.
    closing = std::move(found->second);
    connections_.erase(found);
  }
}

// Order matters: pools are joined first, so no queued work touches a connection, then every
// connection closes, and the in-memory anchor goes last. A second close finds every part already
// empty.
void CorvaneDatabase::close() {
  std::unique_ptr<Workers> writer;
  {
    std::lock_guard lock(mutex_);
    writer.swap(writer_);
  }
  if (writer) writer->pool.join();
  if (workers_) {
    workers_->pool.join();
    workers_.reset();
  }
  std::map<std::thread::id, std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(connections_);
  }
  closing.clear();
  memory_anchor_.reset();
}

common::Executor CorvaneDatabase::worker_executor() {
  // Throws once close has reset the worker pool.
  if (!workers_) throw std::logic_error("The database is closed");
  return workers_->pool.get_executor();
}

common::Executor CorvaneDatabase::writer_executor() {
  std::lock_guard lock(mutex_);
  if (!workers_) throw std::logic_error("The database is closed");
  // The one-thread writer pool is created on first request, so work sent to it runs one task at a
  // time in submission order.
  if (!writer_) writer_ = std::make_unique<Workers>(1);
  return writer_->pool.get_executor();
}

fs::path CorvaneDatabase::marker_path() const { return fs::path(path_.string() + ".is_corrupted"); }

// Gives 0 for in-memory databases and whenever the size cannot be read.
std::int64_t CorvaneDatabase::file_size() const {
  if (memory_) return 0;
  std::error_code error;
  const auto size = fs::file_size(path_, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

// Creates an empty marker file once; recover_if_marked_corrupted acts on it at the next open of
// this path.
void CorvaneDatabase::mark_corrupted() {
  if (memory_) return;
  std::error_code error;
  if (fs::exists(marker_path(), error)) return;
  std::FILE* marker = std::fopen(marker_path().c_str(), "w");
  if (marker) std::fclose(marker);
  else logger_->error("Cannot create the corrupted database marker {}", marker_path().string());
}

void CorvaneDatabase::set_slow_transaction_tracking(bool enabled) { tracking_enabled = enabled; }
bool CorvaneDatabase::slow_transaction_tracking() { return tracking_enabled; }

QueryStatistics CorvaneDatabase::application_statistics() {
  auto& app = application();
  std::lock_guard lock(app.mutex);
  return app.statistics;
}

// Returns true when a marker was found, and removes the marker even if the database file is
// already gone. Removing the database file throws on failure, while the -wal and -shm removals
// ignore errors.
bool recover_if_marked_corrupted(const fs::path& path) {
  const fs::path marker(path.string() + ".is_corrupted");
  std::error_code error;
  if (!fs::exists(marker, error)) return false;
  if (fs::exists(path, error)) {
    log()->warn("Database file was marked as corrupted, removing it: {}", path.string());
    fs::remove(path);
    // The write-ahead log and its index belong to the removed file.
    fs::remove(fs::path(path.string() + "-wal"), error);
    fs::remove(fs::path(path.string() + "-shm"), error);
  }
  log()->warn("Removing the corrupted database marker: {}", marker.string());
  fs::remove(marker);
  return true;
}

// Opens a short-lived one-worker database to read the db_version row of MiscData. A missing file
// or a database without that table gives default_value; a table without the row throws.
std::int64_t get_db_version(const fs::path& path, std::int64_t default_value) {
  recover_if_marked_corrupted(path);
  std::error_code error;
  if (!fs::exists(path, error)) return default_value;
  CorvaneDatabase database(path, CorvaneDatabase::Options{.worker_threads = 1});
  std::int64_t version = default_value;
  {
    Transaction transaction(database);
    auto& connection = transaction.connection();
    const auto table = connection.query_value("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'MiscData'");
    if (table) {
      auto statement = connection.prepare("SELECT value FROM MiscData WHERE name = 'db_version'");
      if (!statement.step()) throw std::runtime_error("The version value is not found in database " + path.string());
      version = std::stoll(statement.get_text(0));
    }
    transaction.commit();
  }
  database.close();
  return version;
}

// Table and column are pasted into the SQL as quoted identifiers, not bound; an empty table gives
// 0 through coalesce.
std::int64_t get_max(Connection& connection, std::string_view table, std::string_view column) {
  auto statement = connection.prepare(fmt::format("SELECT coalesce(max(\"{}\"), 0) FROM \"{}\"", column, table));
  statement.step();
  return statement.get_int(0);
}

}  // namespace corvane::db
