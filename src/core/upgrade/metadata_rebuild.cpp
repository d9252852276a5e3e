// The rebuild of a version 8 metadata database: every table is copied into a fresh database of
// the version 10 layout, whose indexes and full-text index are then built; the new file then
// replaces the old one by one rename. A stopped or failed rebuild leaves the old file as it was.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <algorithm>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "core/components/metadata_store/db/schema.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/errors.hpp"
#include "core/upgrade/legacy_schema.hpp"
#include "core/upgrade/upgrader.hpp"
#include "core/utilities/db/corvane_database.hpp"

namespace corvane::upgrade {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using db::Transaction;
using db::TransactionMode;

namespace {

// Rows per statement at the start of each table's copy. The batch size is adjusted after every
// statement but never drops below SMALLEST_BATCH.
constexpr std::int64_t FIRST_BATCH = 1000;
constexpr std::int64_t SMALLEST_BATCH = 50;
// A batch that finishes faster than this grows by half; a slower one shrinks by a tenth.
constexpr double FAST_BATCH_SECONDS = 0.8;
// The open write transaction is committed at least this often, in seconds, and always when a table
// is finished.
constexpr double COMMIT_INTERVAL_SECONDS = 10;
// The remaining-time estimate averages the rows per second of the last 20 batches.
constexpr std::size_t SPEED_SAMPLES = 20;
// SQLite calls the progress handler once every this many virtual machine instructions while a long
// statement runs.
constexpr int PROGRESS_STEPS = 5000;
// The tables in the order they are copied.
const std::vector<std::string> TABLES = {"ChannelNode",  "TorrentState", "TorrentState_TrackerState",
                                         "ChannelPeer", "ChannelVote",  "TrackerState", "Vsids"};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::string> table_columns(db::Connection& connection, const std::string& schema, const std::string& table) {
  std::vector<std::string> columns;
  auto statement = connection.prepare(fmt::format("PRAGMA \"{}\".table_info(\"{}\")", schema, table));
  while (statement.step()) columns.push_back(statement.get_text(1));
  return columns;
}

// Errors are ignored, so missing files are fine. The side files are removed together with the main
// file so that a later open cannot pair a new file with an old log.
void remove_database_files(const fs::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".is_corrupted"}) fs::remove(path.string() + suffix, ec);
}

// Opens the path read-only, as a directory when asked, only to fsync it. errno is copied before
// close so the close cannot replace the error being reported.
void sync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) throw std::system_error(error, std::generic_category(), "Cannot sync " + path.string());
}

// Progress of a long statement, told by SQLite's progress handler.
struct ProgressReport {
  std::function<void(double elapsed)> report;
  Clock::time_point started = Clock::now();
  Clock::time_point last = Clock::time_point::min();
};

// Always returns 0, so the statement is never interrupted. It only limits status reports to one
// per 100 ms, with elapsed time counted from when the ProgressReport was created.
int on_progress(void* context) {
  auto* progress = static_cast<ProgressReport*>(context);
  const auto now = Clock::now();
  // Often enough for a moving figure, rarely enough not to flood the window.
  if (now - progress->last >= std::chrono::milliseconds(100)) {
    progress->last = now;
    progress->report(seconds_since(progress->started));
  }
  return 0;
}

}  // namespace

class MetadataRebuild {
 public:
  // The rebuilt file is written next to the old one as metadata_upgraded.db. Being in the same
  // directory lets the final rename replace the old file in place.
  explicit MetadataRebuild(CorvaneUpgrader& upgrader)
      : upgrader_(upgrader),
        old_path_(upgrader.metadata_path()),
        new_path_(old_path_.parent_path() / "metadata_upgraded.db"),
        logger_(upgrader.logger_) {}

  // Any file left by an earlier attempt is deleted first. If the old database is corrupted, the
  // partial file is removed and the error propagates. Any other exception is logged and handled
  // like a stop. Only a completed build replaces the old file; otherwise the upgrader's
  // interrupted_ flag is set. FINISHED is reported on every path that does not throw.
  void run() {
    logger_->info("Upgrading VediDavuvod DB from version 8 to 10");
    upgrader_.status("STARTING");
    remove_database_files(new_path_);
    bool completed = false;
    try {
      completed = build();
    } catch (const DatabaseIsCorrupted&) {
      remove_database_files(new_path_);
      throw;
    } catch (const std::exception& error) {
      logger_->error("Error during database upgrade: {}:{}", common::exception_class_name(error), error.what());
    }
    if (completed) {
      replace_old_database();
    } else {
      logger_->warn("The metadata database was not converted; the old database is kept");
      remove_database_files(new_path_);
      upgrader_.interrupted_ = true;
    }
    upgrader_.status("FINISHED");
  }

 private:
  // Latches the first stop request, so it is logged only once and later checks agree even if the
  // callback changes its answer.
  bool stopped() {
    if (!stopped_ && upgrader_.should_stop()) {
      logger_->warn("The upgrade was asked to stop");
      stopped_ = true;
    }
    return stopped_;
  }

  // The new file runs with the journal and syncing off and foreign keys unchecked, to speed up the
  // bulk insert; nothing is durable until replace_old_database fsyncs it. Rows are copied into the
  // bare version 10 tables first. Indexes and triggers are then built with progress shown, and
  // FtsIndex is filled from ChannelNode titles. db_version is written last, after all of this.
  bool build() {
    db::CorvaneDatabase::Options options;
    options.worker_threads = 1;
    options.setup_connection = [](db::Connection& connection) {
      connection.execute("PRAGMA journal_mode = OFF");
      connection.execute("PRAGMA synchronous = OFF");
      connection.execute("PRAGMA foreign_keys = OFF");
      connection.execute("PRAGMA temp_store = MEMORY");
      // A negative cache_size is counted in KiB, so this asks for about 200 MiB.
      connection.execute("PRAGMA cache_size = -204800");
    };
    db::CorvaneDatabase database(new_path_, std::move(options));
    auto& connection = database.connection();
    // The new store's tables, without indexes or full-text triggers: rows go in faster.
    connection.execute(legacy_metadata_tables(10));
    connection.execute(legacy_metadata_fts_table(10));
    connection.execute("ATTACH DATABASE ? AS old_db", {old_path_.string()});

    for (const auto& table : TABLES) {
      if (stopped()) break;
      const auto started = Clock::now();
      if (!copy_table(database, table)) break;
      const double took = seconds_since(started);
      logger_->info("Upgrade: copied table {} in {:.3f} s", table, took);
      // The ChannelNode copy time sets the pace of later progress figures: an eighth of it for
      // each index, and all of it for the full-text fill.
      if (table == "ChannelNode") base_duration_ = took;
    }
    // Detached before any early return, so the old file is no longer held by this connection.
    connection.execute("DETACH DATABASE old_db");
    if (stopped_ || failed_) {
      database.close();
      return false;
    }

    upgrader_.status("Synchronizing the upgraded DB to disk, please wait.");
    const auto objects = legacy_metadata_objects(10);
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (stopped()) break;
      ProgressReport progress;
      progress.report = [&, i](double elapsed) {
        const double percent =
            (static_cast<double>(i) * 100 + upgrade_progress(elapsed, base_duration_ / 8)) / static_cast<double>(objects.size());
        upgrader_.status(fmt::format("recreating indexes\n{:.2f}% done", percent));
      };
      sqlite3_progress_handler(connection.handle(), PROGRESS_STEPS, on_progress, &progress);
      connection.execute(objects[i].sql);
      // The handler is removed right after the statement, because `progress` is a local whose
      // address SQLite would otherwise keep.
      sqlite3_progress_handler(connection.handle(), 0, nullptr, nullptr);
    }
    if (!stopped()) {
      connection.execute(metadata::schema::FTS_TRIGGERS);
      ProgressReport progress;
      progress.report = [&](double elapsed) {
        upgrader_.status(fmt::format("adding full text search index...\n{:.2f}% done",
                                     upgrade_progress(elapsed, base_duration_)));
      };
      sqlite3_progress_handler(connection.handle(), PROGRESS_STEPS, on_progress, &progress);
      // Fills the full-text index in one statement once all rows are in, with the FTS triggers
      // already installed.
      connection.execute("INSERT INTO \"FtsIndex\"(\"rowid\", \"title\") SELECT \"rowid\", \"title\" FROM \"ChannelNode\"");
      sqlite3_progress_handler(connection.handle(), 0, nullptr, nullptr);
      connection.execute("INSERT OR REPLACE INTO MiscData (name, value) VALUES ('db_version', '10')");
    }
    database.close();
    return !stopped_;
  }

  // Copies one table in batches; false when the copy stopped or failed.
  bool copy_table(db::CorvaneDatabase& database, const std::string& table) {
    auto& connection = database.connection();
    const auto old_columns = table_columns(connection, "old_db", table);
    if (old_columns.empty()) return true;  // the old file lacks the table
    // Column names come from the old file: only names of the new layout reach the SQL text.
    const auto new_columns = table_columns(connection, "main", table);
    const std::set<std::string> known(new_columns.begin(), new_columns.end());
    std::string names;
    for (const auto& column : old_columns) {
      // An old column that the new layout lacks stops the whole rebuild, so its data is never
      // silently dropped.
      if (!known.count(column)) {
        logger_->error("Upgrade: the old table {} has the unknown column {}", table, column);
        failed_ = true;
        return false;
      }
      names += (names.empty() ? "\"" : ", \"") + column + "\"";
    }
    // Batches are paged with ORDER BY plus OFFSET, so the order must be stable. It uses rowid when
    // both layouts have that column; otherwise it uses the first old column, as with
    // TorrentState_TrackerState, which is ordered by torrentstate.
    const std::string order = known.count("rowid") && std::find(old_columns.begin(), old_columns.end(), "rowid") != old_columns.end()
                                  ? "rowid"
                                  : old_columns.front();
    // INSERT OR IGNORE skips rows that break a unique constraint of the new table instead of
    // failing the whole batch.
    const std::string sql = fmt::format(
        "INSERT OR IGNORE INTO main.\"{0}\" ({1}) SELECT {1} FROM old_db.\"{0}\" ORDER BY \"{2}\" LIMIT ? OFFSET ?",
        table, names, order);
    std::int64_t total = 0;
    // A table with no rows leaves total at 0 and skips the loop; the open transaction is then
    // committed after the loop.
    if (auto count = connection.query_value(fmt::format("SELECT count(*) FROM old_db.\"{}\"", table)))
      total = std::get<std::int64_t>(*count);

    std::int64_t batch = FIRST_BATCH;
    std::int64_t done = 0;
    std::deque<double> speeds;
    auto transaction = std::make_unique<Transaction>(database, TransactionMode::Write);
    auto last_commit = Clock::now();
    while (done < total) {
      if (stopped()) return false;
      const auto started = Clock::now();
      try {
        connection.execute(sql, {batch, done});
      } catch (const db::DatabaseError& error) {
        logger_->error("Upgrade: error while executing conversion command: {}:{}, SQL {}",
                       common::exception_class_name(error), error.what(), sql);
        failed_ = true;
        return false;
      }
      // Held to at least 1 ms so the rate below never divides by zero.
      const double took = std::max(0.001, seconds_since(started));
      // Counts the rows the batch should have read, not the rows actually inserted, so ignored
      // duplicates still advance the offset.
      const std::int64_t rows = std::min(batch, total - done);
      done += rows;
      speeds.push_back(static_cast<double>(rows) / took);
      if (speeds.size() > SPEED_SAMPLES) speeds.pop_front();
      const double speed = std::accumulate(speeds.begin(), speeds.end(), 0.0) / static_cast<double>(speeds.size());
      // For example, 40000 rows left at an average of 2000 rows/s gives 20 s, shown as 0:00:20.
      const double remaining = static_cast<double>(total - done) / speed;
      upgrader_.status(fmt::format("Converting DB table {}\nConverted: {}/{} ({}%).\nTime remaining: {}", table, done,
                                   total, done * 100 / total, format_duration(remaining)));
      // A 1000-row batch taking 0.5 s becomes 1500 rows. A 1500-row batch taking 1.2 s becomes
      // 1350. Results below 50 are raised to 50.
      batch = std::max<std::int64_t>(SMALLEST_BATCH, std::llround(static_cast<double>(batch) * (took < FAST_BATCH_SECONDS ? 1.5 : 0.9)));
      // After the last batch the transaction is committed and not reopened, so the commit after
      // the loop finds it null.
      if (done >= total || seconds_since(last_commit) > COMMIT_INTERVAL_SECONDS) {
        transaction->commit();
        transaction.reset();
        if (done < total) transaction = std::make_unique<Transaction>(database, TransactionMode::Write);
        last_commit = Clock::now();
      }
    }
    if (transaction) transaction->commit();
    return true;
  }

  // The new file takes the old one's place by one rename, after it is on disk; nothing of the
  // old database may be left beside it for SQLite to apply to the new one.
  void replace_old_database() {
    // The caller truncates the old WAL before the rebuild. A non-empty WAL here means writes the
    // copy may not include, so the old file is kept.
    const fs::path old_wal = old_path_.string() + "-wal";
    std::error_code ec;
    if (fs::exists(old_wal, ec) && fs::file_size(old_wal, ec) > 0) {
      logger_->error("The old metadata database still has a write-ahead log; it is kept unconverted");
      remove_database_files(new_path_);
      upgrader_.interrupted_ = true;
      return;
    }
    // The side files of both names are removed, so SQLite cannot replay an old log or journal onto
    // the renamed file.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::remove(new_path_.string() + suffix, ec);
      fs::remove(old_path_.string() + suffix, ec);
    }
    // The file is flushed before the rename and the directory after it. A crash therefore leaves
    // either the old file or the complete new one under the old name.
    sync_path(new_path_, false);
    fs::rename(new_path_, old_path_);
    sync_path(old_path_.parent_path(), true);
    logger_->info("The metadata database was converted to version 10");
  }

  CorvaneUpgrader& upgrader_;
  fs::path old_path_;
  fs::path new_path_;
  const common::Logger& logger_;
  double base_duration_ = 0;
  bool stopped_ = false;
  bool failed_ = false;
};

// Only files at version 9 or lower start here, and the store's own db_version must then read
// exactly 8, whether stored as text or integer. The checkpoint moves all WAL content into the main
// file and empties the WAL, which replace_old_database requires. The store is shut down before the
// rebuild attaches the file.
void CorvaneUpgrader::upgrade_metadata_8_to_10() {
  const auto version = metadata_version_at_most(9);
  if (!version) return;
  {
    // The version is checked again in a transaction of the store, and everything committed is
    // moved into the main file, so that the copy reads all of it.
    auto opened = open_metadata_store(8);
    auto& store = *opened;
    std::optional<std::string> stored;
    {
      Transaction transaction(store.database());
      const auto value = transaction->query_value("SELECT value FROM MiscData WHERE name = 'db_version'");
      if (value && std::holds_alternative<std::string>(*value)) stored = std::get<std::string>(*value);
      if (value && std::holds_alternative<std::int64_t>(*value)) stored = std::to_string(std::get<std::int64_t>(*value));
      transaction.commit();
    }
    if (stored != "8") {
      store.shutdown();
      return;
    }
    store.database().connection().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    store.shutdown();
  }
  MetadataRebuild(*this).run();
}

}  // namespace corvane::upgrade
