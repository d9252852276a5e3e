/*
 * Keeps one row per GUI or core process in an SQLite file shared by several processes. Every
 * access goes through connect, which opens the file, takes an exclusive transaction, creates the
 * table, prunes old rows and runs the caller's body; calls made inside that body reuse the same
 * connection through open_connection_, so a CorvaneProcess::save issued from get_primary_process
 * joins its transaction. with_retry repeats a failed top-level operation once. Rows are updated
 * optimistically: save matches the row version it last read and bumps it. setup_current_process
 * must succeed before current_process, finish_current_process or sys_exit are used.
 */
#include "core/utilities/process_manager.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/utilities/osutils.hpp"
#include "core/version.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Column order here and in SELECT_COLUMNS must match the indexes read in read_processes; "primary"
// is quoted because it is an SQL keyword.
constexpr const char* CREATE_TABLE = R"(
CREATE TABLE IF NOT EXISTS processes (
  rowid INTEGER PRIMARY KEY AUTOINCREMENT,
  row_version INTEGER NOT NULL DEFAULT 0,
  pid INTEGER NOT NULL,
  kind TEXT NOT NULL,
  "primary" INT NOT NULL,
  canceled INT NOT NULL,
  app_version TEXT NOT NULL,
  started_at INT NOT NULL,
  creator_pid INT,
  api_port INT,
  finished_at INT,
  exit_code INT,
  error_msg TEXT
))";

// The trailing space lets a WHERE or ORDER BY clause be appended directly.
constexpr const char* SELECT_COLUMNS =
    R"(SELECT rowid, row_version, pid, kind, "primary", canceled, app_version, started_at, creator_pid, api_port,
       finished_at, exit_code, error_msg FROM processes )";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_corruption(const SQLite::Exception& e) {
  // The mask reduces an extended result code to its primary code, so extended variants of
  // corruption also count.
  const int primary = e.getErrorCode() & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

template <typename T>
void bind_optional(SQLite::Statement& statement, int index, const std::optional<T>& value) {
  // An empty optional binds SQL NULL.
  if (value) statement.bind(index, *value);
  else statement.bind(index);
}

// Guards only the swap and read of global_manager; the manager itself is not locked by it.
std::mutex global_mutex;
std::shared_ptr<ProcessManager> global_manager;

// Explains why SQLite could not open the database file.
std::string cannot_open_reason(const fs::path& db_path) {
  const auto dir = db_path.parent_path();
  std::error_code ec;
  // Causes are tried in order and the first that fails is returned; "unknown reason" means the
  // directory exists, is writable and accepts a file.
  if (!fs::exists(dir, ec)) return "parent directory `" + dir.string() + "` does not exist";
  if (::access(dir.c_str(), W_OK) != 0)
    return "the process does not have write permissions to the directory `" + dir.string() + "`";
  // The probe file is named after the current second and removed again afterwards.
  const auto probe = dir / ("tmp_" + std::to_string(now_seconds()) + ".txt");
  {
    std::ofstream out(probe);
    if (!out) return "cannot write a test file " + probe.string() + ": " + std::strerror(errno);
    out << "test";
  }
  if (!fs::remove(probe, ec)) return "cannot delete a test file " + probe.string() + ": " + ec.message();
  return "unknown reason";
}

// A separate type lets callers catch the explained can't-open error while it still is an
// SQLite::Exception with the original code.
class SqliteOpenError : public SQLite::Exception {
 public:
  SqliteOpenError(const std::string& message, int code) : SQLite::Exception(message, code) {}
};

}  // namespace

std::string to_string(ProcessKind kind) { return kind == ProcessKind::GUI ? "gui" : "core"; }

// db_path_ is built from root_dir_, which works because root_dir_ is declared first.
ProcessManager::ProcessManager(fs::path root_dir)
    : root_dir_(std::move(root_dir)), db_path_(root_dir_ / "processes.sqlite"), logger_(common::get_logger("ProcessManager")) {}

ProcessManager::~ProcessManager() = default;

void ProcessManager::connect(const std::function<void(SQLite::Database&)>& body) {
  // Nested call: body joins the transaction already open; no new connection, no pruning and no
  // commit here.
  if (open_connection_) {
    body(*open_connection_);
    return;
  }
  try {
    // The busy timeout lets another process holding the exclusive lock work for up to 10 seconds
    // before this fails with a busy error.
    SQLite::Database db(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, /*busy timeout ms=*/10000);
    // EXCLUSIVE makes each body's read-check-write steps atomic across processes.
    db.exec("BEGIN EXCLUSIVE");
    open_connection_ = &db;
    // Reset clears open_connection_ on every exit path, exceptions included, so a later call never
    // reaches a destroyed Database.
    struct Reset {
      SQLite::Database*& connection;
      ~Reset() { connection = nullptr; }
    } reset{open_connection_};
    db.exec(CREATE_TABLE);
    // Primary rows are kept; others go once finished more than 30 days ago or when outside the 100
    // newest rowids. A row with NULL finished_at passes the age test but can still fall out of the
    // newest 100.
    SQLite::Statement prune(db, R"(DELETE FROM processes WHERE "primary" = 0 AND (finished_at < ? OR rowid NOT IN
                                     (SELECT rowid FROM processes ORDER BY rowid DESC LIMIT 100)))");
    prune.bind(1, now_seconds() - 30 * 86400);
    prune.exec();
    body(db);
    // If body throws, COMMIT is skipped and the Database closes with the transaction uncommitted.
    db.exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    logger_->error("Process records: {}", e.what());
    if (is_corruption(e)) {
      // The records hold nothing we cannot lose: start over with a fresh file.
      std::error_code ec;
      // The main file and its journal, WAL and shared-memory files are removed; removal failures
      // are ignored through ec.
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(db_path_.string() + suffix, ec);
      logger_->warn("Deleted the damaged database {}", db_path_.string());
    }
    // Can't-open errors are rethrown with cannot_open_reason appended; every other error,
    // corruption included, is rethrown unchanged.
    if ((e.getErrorCode() & 0xff) == SQLITE_CANTOPEN)
      throw SqliteOpenError(std::string(e.what()) + ": " + cannot_open_reason(db_path_), e.getErrorCode());
    throw;
  }
}

void ProcessManager::with_retry(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const SQLite::Exception& e) {
    // Inside an outer transaction a retry would run inside the failing transaction, so the error
    // goes up to the outermost connect.
    if (open_connection_) throw;
    logger_->warn("Retrying after the error: {}: {}", common::exception_class_name(e), e.what());
    // A second failure propagates to the caller.
    operation();
  }
}

std::vector<CorvaneProcess> ProcessManager::read_processes(SQLite::Database& db, const std::string& where_clause,
                                                           const std::function<void(SQLite::Statement&)>& bind) {
  SQLite::Statement query(db, std::string(SELECT_COLUMNS) + where_clause);
  // bind fills where_clause's placeholders and may be empty when it has none.
  if (bind) bind(query);
  std::vector<CorvaneProcess> result;
  while (query.executeStep()) {
    CorvaneProcess p;
    p.manager = this;
    p.rowid = query.getColumn(0).getInt64();
    p.row_version = query.getColumn(1).getInt64();
    p.pid = query.getColumn(2).getInt();
    // Any kind text other than "gui" reads as Core.
    p.kind = query.getColumn(3).getString() == "gui" ? ProcessKind::GUI : ProcessKind::Core;
    p.primary = query.getColumn(4).getInt() != 0;
    p.canceled = query.getColumn(5).getInt() != 0;
    p.app_version = query.getColumn(6).getString();
    p.started_at = query.getColumn(7).getInt64();
    // NULL columns leave their optionals empty.
    if (!query.getColumn(8).isNull()) p.creator_pid = query.getColumn(8).getInt();
    if (!query.getColumn(9).isNull()) p.api_port = query.getColumn(9).getInt();
    if (!query.getColumn(10).isNull()) p.finished_at = query.getColumn(10).getInt64();
    if (!query.getColumn(11).isNull()) p.exit_code = query.getColumn(11).getInt();
    if (!query.getColumn(12).isNull()) p.error_msg = query.getColumn(12).getString();
    result.push_back(std::move(p));
  }
  return result;
}

void ProcessManager::setup_current_process(ProcessKind kind, bool owns_lock, std::optional<int> creator_pid) {
  CorvaneProcess process;
  process.manager = this;
  process.pid = static_cast<int>(::getpid());
  process.kind = kind;
  process.primary = owns_lock;
  process.app_version = CORVANE_VERSION;
  process.started_at = current_process_created_at();
  process.creator_pid = creator_pid;
  with_retry([&] {
    connect([&](SQLite::Database&) {
      // Check and insert share one exclusive transaction, so two starting processes cannot both
      // find no primary and both insert as primary.
      if (process.primary) {
        if (auto previous = get_primary_process(kind))
          throw std::runtime_error("Previous primary process still active: " + previous->describe() +
                                   ". Current process: " + process.describe());
      }
      // A retried attempt must insert again; clearing rowid stops save from updating a row the
      // rolled-back attempt never kept.
      process.rowid.reset();
      process.save();
    });
  });
  // current_ is set only after the row is stored; on an exception it stays unset.
  current_ = std::move(process);
}

CorvaneProcess& ProcessManager::current_process() {
  if (!current_) throw std::logic_error("Current process is not set");
  return *current_;
}

std::optional<CorvaneProcess> ProcessManager::get_primary_process(ProcessKind kind) {
  std::optional<CorvaneProcess> result;
  connect([&](SQLite::Database& db) {
    auto records = read_processes(db, R"(WHERE kind = ? AND "primary" = 1 ORDER BY rowid)",
                                  [&](SQLite::Statement& s) { s.bind(1, to_string(kind)); });
    std::vector<CorvaneProcess> running;
    for (auto& record : records) {
      // Rows of vanished processes stay in the table but lose primary, so only live primaries
      // remain.
      if (record.is_running()) {
        running.push_back(std::move(record));
      } else {
        record.primary = false;
        record.save();
      }
    }
    if (running.empty()) return;
    // Several live primaries are not resolved: each gets the error text and the oldest, lowest
    // rowid, is returned.
    if (running.size() > 1) {
      for (auto& record : running) {
        record.error_msg = "Multiple primary processes found in the database";
        record.save();
      }
    }
    result = std::move(running.front());
  });
  return result;
}

std::vector<CorvaneProcess> ProcessManager::get_last_processes(int limit) {
  std::vector<CorvaneProcess> result;
  with_retry([&] {
    connect([&](SQLite::Database& db) {
      result = read_processes(db, "ORDER BY rowid DESC LIMIT ?", [&](SQLite::Statement& s) { s.bind(1, limit); });
    });
  });
  // The query gives newest first; reversing returns oldest first, so rowids 10..5 become 5..10.
  std::reverse(result.begin(), result.end());
  return result;
}

int ProcessManager::finish_current_process(std::optional<int> exit_code, const std::optional<std::string>& error,
                                           bool replace) {
  auto& process = current_process();
  // The error is stored before finish so finish can derive exit code 1 from it.
  if (error) process.set_error(*error, replace);
  process.finish(exit_code);
  // finish always leaves exit_code set, so the 0 fallback is not reached.
  return process.exit_code.value_or(0);
}

void ProcessManager::sys_exit(std::optional<int> exit_code, const std::optional<std::string>& error, bool replace) {
  // If recording fails, the explicit code is used, or 1 when none was given.
  int code = exit_code.value_or(1);
  try {
    code = finish_current_process(exit_code, error, replace);
  } catch (const std::exception& e) {
    logger_->error("Cannot record the end of the process: {}", e.what());
  }
  logger_->info("Exit with code {}", code);
  common::flush_logs();
  // _Exit flushes no stdio buffers, so they are flushed here first.
  std::fflush(stdout);
  std::fflush(stderr);
  // Leave without running destructors: threads of libraries may still run.
  std::_Exit(code);
}

void CorvaneProcess::save() {
  manager->with_retry([&] {
    manager->connect([&](SQLite::Database& db) {
      // A record without rowid has never been stored.
      if (!rowid) {
        SQLite::Statement insert(db, R"(INSERT INTO processes (row_version, pid, kind, "primary", canceled, app_version,
                                        started_at, creator_pid, api_port, finished_at, exit_code, error_msg)
                                        VALUES (0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))");
        insert.bind(1, pid);
        insert.bind(2, to_string(kind));
        insert.bind(3, primary ? 1 : 0);
        insert.bind(4, canceled ? 1 : 0);
        insert.bind(5, app_version);
        insert.bind(6, started_at);
        bind_optional(insert, 7, creator_pid);
        bind_optional(insert, 8, api_port);
        bind_optional(insert, 9, finished_at);
        bind_optional(insert, 10, exit_code);
        bind_optional(insert, 11, error_msg);
        insert.exec();
        rowid = db.getLastInsertRowid();
        row_version = 0;
        return;
      }
      // The WHERE also matches the fields that never change after insert, so a row reused under
      // the same rowid is not overwritten.
      SQLite::Statement update(db, R"(UPDATE processes SET row_version = ?, "primary" = ?, canceled = ?, creator_pid = ?,
                                      api_port = ?, finished_at = ?, exit_code = ?, error_msg = ?
                                      WHERE rowid = ? AND row_version = ? AND pid = ? AND kind = ? AND app_version = ?
                                      AND started_at = ?)");
      update.bind(1, row_version + 1);
      update.bind(2, primary ? 1 : 0);
      update.bind(3, canceled ? 1 : 0);
      bind_optional(update, 4, creator_pid);
      bind_optional(update, 5, api_port);
      bind_optional(update, 6, finished_at);
      bind_optional(update, 7, exit_code);
      bind_optional(update, 8, error_msg);
      update.bind(9, *rowid);
      update.bind(10, row_version);
      update.bind(11, pid);
      update.bind(12, to_string(kind));
      update.bind(13, app_version);
      update.bind(14, started_at);
      // No changed row means another process changed or deleted the row since it was read; the
      // local copy keeps its version and nothing is retried.
      if (update.exec() == 0) {
        manager->logger_->error("Row {} with row version {} was not found", *rowid, row_version);
        return;
      }
      // The local version advances only after a successful update, in step with the row.
      ++row_version;
    });
  });
}

bool CorvaneProcess::is_running() const {
  auto status = read_process_status(pid);
  if (!status) return false;
  if (status->is_zombie()) return false;
  // A process created after started_at holds a reused pid: started_at 1000 and creation time 1005
  // reads as not running.
  return status->created_at <= started_at;
}

bool CorvaneProcess::is_current_process() const { return pid == static_cast<int>(::getpid()) && is_running(); }

void CorvaneProcess::set_api_port(int port) {
  api_port = port;
  save();
}

void CorvaneProcess::set_error(const std::string& error, bool replace) {
  if (replace || !error_msg) error_msg = error;
  save();
}

void CorvaneProcess::finish(std::optional<int> code) {
  primary = false;
  finished_at = now_seconds();
  if (code) exit_code = code;
  // A given code wins, then an earlier one; otherwise 1 when error text exists and 0 when not.
  if (!exit_code) exit_code = error_msg ? 1 : 0;
  save();
}

std::optional<CorvaneProcess> CorvaneProcess::get_core_process() const {
  if (kind != ProcessKind::GUI)
    throw std::logic_error("The `get_core_process` method can only be used for a GUI process");
  std::optional<CorvaneProcess> result;
  manager->connect([&](SQLite::Database& db) {
    auto cores = manager->read_processes(db, R"(WHERE kind = 'core' AND "primary" = 1 AND creator_pid = ? ORDER BY rowid)",
                                         [&](SQLite::Statement& s) { s.bind(1, pid); });
    // More than one matching primary core is an error rather than a choice.
    if (cores.size() > 1) throw std::runtime_error("Multiple Core processes were found for a single GUI process");
    if (!cores.empty()) result = std::move(cores.front());
  });
  return result;
}

std::string CorvaneProcess::describe() const {
  const auto format_time = [](std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buffer);
  };
  std::vector<std::string> elements;
  elements.push_back(finished_at || exit_code ? "finished" : "running");
  if (is_current_process()) elements.push_back("current process");
  if (primary) elements.push_back("primary");
  if (canceled) elements.push_back("canceled");
  elements.push_back(fmt::format("pid={}", pid));
  if (creator_pid) elements.push_back(fmt::format("gui_pid={}", *creator_pid));
  elements.push_back(fmt::format("version='{}'", app_version));
  elements.push_back(fmt::format("started='{}'", format_time(started_at)));
  if (api_port) elements.push_back(fmt::format("api_port={}", *api_port));
  // Duration runs to finished_at, or now while running, never below 0; 3725 seconds shows as
  // "1:02:05".
  const auto duration = std::max<std::int64_t>(0, finished_at.value_or(now_seconds()) - started_at);
  elements.push_back(fmt::format("duration='{}:{:02}:{:02}'", duration / 3600, duration / 60 % 60, duration % 60));
  if (exit_code) elements.push_back(fmt::format("exit_code={}", *exit_code));
  if (error_msg) {
    std::string quoted;
    for (char c : *error_msg) {
      // Escaping quotes and backslashes keeps the error text inside its single quotes.
      if (c == '\'' || c == '\\') quoted += '\\';
      quoted += c;
    }
    elements.push_back("error='" + quoted + "'");
  }
  std::string text = kind == ProcessKind::Core ? "CoreProcess(" : "GuiProcess(";
  for (std::size_t i = 0; i < elements.size(); ++i) text += (i ? ", " : "") + elements[i];
  return text + ")";
}

void set_global_process_manager(std::shared_ptr<ProcessManager> manager) {
  std::lock_guard lock(global_mutex);
  global_manager = std::move(manager);
}

ProcessManager* get_global_process_manager() {
  std::lock_guard lock(global_mutex);
  // The raw pointer stays valid only while global_manager or another owner keeps the manager
  // alive.
  return global_manager.get();
}

std::shared_ptr<ProcessManager> setup_process_manager(const fs::path& root_state_dir, ProcessKind kind, bool owns_lock,
                                                      std::optional<int> creator_pid) {
  auto manager = std::make_shared<ProcessManager>(root_state_dir);
  manager->setup_current_process(kind, owns_lock, creator_pid);
  // Published only after setup succeeded; if setup throws, the previous global manager stays.
  set_global_process_manager(manager);
  return manager;
}

}  // namespace corvane
