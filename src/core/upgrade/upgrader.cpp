/*
 * Runs the one-way conversions of a state directory. These are: the metadata schema steps from
 * version 8 up to 15, the configuration's http_api section, the bandwidth ledger, the move of tags
 * into the knowledge database, removal of old logs, and finally setting aside any metadata file
 * still below the current version. Each step first checks a stored version or a file's existence
 * and returns when there is nothing to do. So the steps chain within one run, and a repeated run
 * skips finished work. A corrupted database is recorded by guarded and rethrown only after all
 * steps have run.
 */
#include "core/upgrade/upgrader.hpp"

#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/components/knowledge/community/knowledge_payloads.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/knowledge/db/validation.hpp"
#include "core/components/metadata_store/db/schema.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/errors.hpp"
#include "core/utilities/db/corvane_database.hpp"

namespace corvane::upgrade {

namespace fs = std::filesystem;
using db::Transaction;
using db::TransactionMode;

namespace {

// Uses symlink_status, so a link counts as present even when it is dangling, and an error reads as
// absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// True only for a directory itself, never for a link to one.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Whether `table` has exactly one column of that name.
bool column_exists(db::Connection& connection, const std::string& table, const std::string& column) {
  auto statement = connection.prepare(fmt::format("PRAGMA table_info(\"{}\")", table));
  int found = 0;
  while (statement.step())
    if (statement.get_text(1) == column) ++found;
  return found == 1;
}

// db_version may be stored as text or as an integer, and both become the same decimal string, so
// '10' and 10 compare equal in run_metadata_step. Any other type counts as no version.
std::optional<std::string> stored_version(db::Connection& connection) {
  const auto value = connection.query_value("SELECT value FROM MiscData WHERE name = 'db_version'");
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&*value)) return std::to_string(*number);
  return std::nullopt;
}

// The stored version of a database file; `current` when the file keeps none.
std::int64_t file_version(const fs::path& path, std::int64_t current) {
  try {
    return db::get_db_version(path, current);
  } catch (const DatabaseIsCorrupted&) {
    throw;
  } catch (const db::DatabaseError&) {
    throw;
  } catch (const std::exception&) {
    return current;  // a database without "db_version" counts as current
  }
}

// Trims only spaces, tabs and carriage returns; an all-blank line becomes empty.
std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// A log file of any kind: "*.log" or a rotated "*.log.N".
bool is_log_file_name(const std::string& name) {
  // For "x.log.3", the match is at index 1, and 1 + 6 = 7 equals the length.
  if (name.ends_with(".log")) return true;
  const auto at = name.rfind(".log.");
  return at != std::string::npos && at + 6 == name.size();
}

}  // namespace

// Rises from 0 toward 100 without reaching it, at a pace set by `half`. With half = 9, elapsed 10
// gives base 2 and 75%; elapsed 30 gives base 4 and 93.75%.
double upgrade_progress(double elapsed, double half) {
  const double base = 1 + elapsed / (half + 1);
  return 100.0 * (1 - 1 / (base * base));
}

// Negative, NaN or infinite input shows as 0:00:00. 3725.9 s is truncated to 3725 and shown as
// 1:02:05; hours are not padded.
std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto total = static_cast<std::int64_t>(seconds);
  return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

CorvaneUpgrader::CorvaneUpgrader(Options options)
    : options_(std::move(options)), logger_(common::get_logger("CorvaneUpgrader")) {
  // Without explicit log folders, the state directory's log folder is used.
  if (options_.log_dirs.empty()) options_.log_dirs.push_back(options_.state_dir / "log");
}

fs::path CorvaneUpgrader::metadata_path() const { return options_.state_dir / "sqlite" / "metadata.db"; }

// Without a callback, the upgrade never stops on request.
bool CorvaneUpgrader::should_stop() const { return options_.interrupt_upgrade_event && options_.interrupt_upgrade_event(); }

void CorvaneUpgrader::status(const std::string& text) {
  logger_->info("{}", text);
  if (options_.status_update) options_.status_update(text);
}

// Only DatabaseIsCorrupted is absorbed, so the next step still runs; any other exception leaves
// run at once. Only the first corruption is kept for rethrowing.
void CorvaneUpgrader::guarded(const char* name, const std::function<void()>& step) {
  try {
    step();
  } catch (const DatabaseIsCorrupted& error) {
    logger_->error("The step {} met a corrupted database: {}", name, error.what());
    if (!first_corruption_) first_corruption_ = std::current_exception();
  }
}

// The order matters: each metadata step starts from the version the previous one wrote, so a
// version 8 file reaches 15 in one run. The configuration step is not guarded, and logs are
// removed before the last metadata step.
void CorvaneUpgrader::run() {
  guarded("metadata 8 to 10", [this] { upgrade_metadata_8_to_10(); });
  guarded("metadata 10 to 11", [this] { upgrade_metadata_10_to_11(); });
  upgrade_config_to_76();
  guarded("bandwidth 8 to 9", [this] { upgrade_bandwidth_8_to_9(); });
  guarded("metadata 11 to 12", [this] { upgrade_metadata_11_to_12(); });
  guarded("metadata 12 to 13", [this] { upgrade_metadata_12_to_13(); });
  guarded("metadata 13 to 14", [this] { upgrade_metadata_13_to_14(); });
  guarded("tags to knowledge", [this] { migrate_tags_to_knowledge(); });
  if (options_.remove_logs) remove_old_logs();
  guarded("metadata 14 to 15", [this] { upgrade_metadata_14_to_15(); });
  guarded("unconverted metadata", [this] {
    // A database the steps could not bring up to date (a stopped or failed rebuild) would
    // stop every start of the core: it is kept aside, and the core begins a new one.
    const auto path = metadata_path();
    // The version is read again here because any earlier step may have stopped or failed.
    if (!exists_no_follow(path)) return;
    const auto version = file_version(path, CURRENT_METADATA_VERSION);
    if (version >= CURRENT_METADATA_VERSION) return;
    auto aside = path.parent_path() / fmt::format("metadata_unconverted_v{}.db", version);
    // The first free name is used. At version 8 with metadata_unconverted_v8.db taken, the next
    // name tried is metadata_unconverted_v8_1.db.
    for (int n = 1; exists_no_follow(aside); ++n)
      aside = path.parent_path() / fmt::format("metadata_unconverted_v{}_{}.db", version, n);
    logger_->warn("The metadata database stays at version {}: keeping it as {}", version, aside.string());
    fs::rename(path, aside);
  });
  if (first_corruption_) std::rethrow_exception(first_corruption_);
}

// A missing file, or one newer than `source`, gives nullopt. A file without db_version counts as
// current and so also gives nullopt.
std::optional<std::int64_t> CorvaneUpgrader::metadata_version_at_most(std::int64_t source) const {
  const auto path = metadata_path();
  if (!exists_no_follow(path)) return std::nullopt;
  const auto version = file_version(path, CURRENT_METADATA_VERSION);
  if (version > source) return std::nullopt;
  return version;
}

std::unique_ptr<metadata::MetadataStore> CorvaneUpgrader::open_metadata_store(std::int64_t version) const {
  // Opened at the stored layout: no table checks, no channel synchronisation.
  metadata::MetadataStore::Options store_options;
  store_options.db_path = metadata_path();
  store_options.channels_dir = options_.channels_dir;
  // Without a primary key, a fresh one is generated just to open the store.
  const auto key = options_.primary_key ? *options_.primary_key : vorn::PrivateKey::generate();
  store_options.my_key = std::make_shared<OverlayMetadataKey>(key);
  store_options.check_tables = false;
  store_options.db_version = version;
  store_options.worker_threads = 1;
  return std::make_unique<metadata::MetadataStore>(std::move(store_options));
}

// The version is checked twice: first cheaply from the file, then inside the write transaction.
// This way the change and the new db_version commit together or not at all. A mismatch returns
// before `change` runs.
void CorvaneUpgrader::run_metadata_step(std::int64_t version, std::int64_t target,
                                        const std::function<void(db::Connection&, metadata::MetadataStore&)>& change) {
  if (!metadata_version_at_most(version)) return;
  auto opened = open_metadata_store(version);
  auto& store = *opened;
  {
    Transaction transaction(store.database(), TransactionMode::Write);
    if (stored_version(transaction.connection()) != std::to_string(version)) return;
    logger_->info("Upgrading the metadata database from version {} to {}", version, target);
    change(transaction.connection(), store);
    transaction->execute("INSERT OR REPLACE INTO MiscData (name, value) VALUES ('db_version', ?)",
                         {std::to_string(target)});
    transaction.commit();
  }
  store.shutdown();
}

void CorvaneUpgrader::upgrade_metadata_10_to_11() {
  run_metadata_step(10, 11, [](db::Connection& connection, metadata::MetadataStore&) {
    // Checking for the column first lets a file that already has it pass without an ALTER error.
    if (!column_exists(connection, "TorrentState", "self_checked"))
      connection.execute("ALTER TABLE \"TorrentState\" ADD \"self_checked\" BOOLEAN default 0");
  });
}

void CorvaneUpgrader::upgrade_metadata_11_to_12() {
  run_metadata_step(11, 12, [](db::Connection& connection, metadata::MetadataStore&) {
    // The type names are stored in the schema as written.
    for (const auto& [column, type] : {std::pair{"json_text", "TEXT1"}, {"binary_data", "BLOB1"}, {"data_type", "TEXT1"}})
      if (!column_exists(connection, "ChannelNode", column))
        connection.execute(fmt::format("ALTER TABLE \"ChannelNode\" ADD \"{}\" {}", column, type));
  });
}

void CorvaneUpgrader::upgrade_metadata_12_to_13() {
  run_metadata_step(12, 13, [](db::Connection& connection, metadata::MetadataStore&) {
    // These are the ten single-column indexes of layouts before 13; IF EXISTS tolerates any that
    // are already gone.
    for (const char* index : {"idx_channelnode__public_key", "idx_channelnode__status", "idx_channelnode__size",
                              "idx_channelnode__share", "idx_channelnode__subscribed", "idx_channelnode__votes",
                              "idx_channelnode__tags", "idx_channelnode__title", "idx_channelnode__num_entries",
                              "idx_channelnode__metadata_type"})
      connection.execute(fmt::format("DROP INDEX IF EXISTS \"{}\"", index));
    // has_data is backfilled only when the column is added here: rows checked at least once
    // (last_check > 0) are set to 1.
    if (!column_exists(connection, "TorrentState", "has_data")) {
      connection.execute("ALTER TABLE \"TorrentState\" ADD \"has_data\" BOOLEAN DEFAULT 0");
      connection.execute("UPDATE \"TorrentState\" SET \"has_data\" = 1 WHERE \"last_check\" > 0");
    }
    // The store's current index, triggers and partial indexes are then created, matching the
    // version 13 objects of the legacy layout.
    connection.execute(metadata::schema::TORRENTSTATE_INDEX);
    connection.execute(metadata::schema::TORRENTSTATE_TRIGGERS);
    connection.execute(metadata::schema::CHANNELNODE_PARTIAL_INDEXES);
  });
}

void CorvaneUpgrader::upgrade_metadata_13_to_14() {
  // The tags database gets its auto_generated column in a separate transaction before the metadata
  // step, and only while metadata is at 13 or lower.
  if (!metadata_version_at_most(13)) return;
  const auto tags_path = options_.state_dir / "sqlite" / "tags.db";
  if (exists_no_follow(tags_path)) {
    db::CorvaneDatabase tags(tags_path, db::CorvaneDatabase::Options{.worker_threads = 1});
    {
      Transaction transaction(tags, TransactionMode::Write);
      if (!column_exists(transaction.connection(), "TorrentTagOp", "auto_generated"))
        transaction->execute("ALTER TABLE \"TorrentTagOp\" ADD \"auto_generated\" BOOLEAN DEFAULT 0");
      transaction.commit();
    }
    tags.close();
  }
  run_metadata_step(13, 14, [](db::Connection& connection, metadata::MetadataStore&) {
    if (!column_exists(connection, "ChannelNode", "tag_processor_version"))
      connection.execute("ALTER TABLE \"ChannelNode\" ADD \"tag_processor_version\" INT DEFAULT 0");
  });
}

// Clears self_checked everywhere, then resets the health rows whose last_check is later than the
// current Unix time in seconds. Both counts are logged.
void CorvaneUpgrader::upgrade_metadata_14_to_15() {
  run_metadata_step(14, 15, [this](db::Connection& connection, metadata::MetadataStore&) {
    const int cleared = connection.execute("UPDATE \"TorrentState\" SET \"self_checked\" = 0 WHERE \"self_checked\" != 0", {});
    logger_->info("The self_checked flag was cleared in {} rows", cleared);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const int reset = connection.execute(
        "UPDATE \"TorrentState\" SET \"seeders\" = 0, \"leechers\" = 0, \"has_data\" = 0, \"last_check\" = 0 "
        "WHERE \"last_check\" > ?",
        {now});
    logger_->info("{} rows with future last_check timestamps were reset", reset);
  });
}

// Moves the [http_api] section into [api]: enabled becomes http_enabled (default False), port
// becomes http_port (default -1), and key stays key. Every [http_api] section is dropped, and a
// later duplicate key wins. For example, [http_api] holding enabled = True and port = 8085, with
// no [api] section, yields an appended [api] with http_enabled = True and http_port = 8085.
// Without an [http_api] section the file is left untouched.
void CorvaneUpgrader::upgrade_config_to_76() {
  const auto path = options_.state_dir / "corvaned.conf";
  if (!exists_no_follow(path)) return;
  std::vector<std::string> lines;
  {
    std::istringstream in(common::read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const auto section_of = [](const std::string& line) -> std::optional<std::string> {
    const auto t = trim(line);
    // "[ api ]" yields "api"; after trimming, a header needs brackets at both ends.
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return trim(t.substr(1, t.size() - 2));
    return std::nullopt;
  };
  // Take out the old section, remembering its keys.
  std::map<std::string, std::string> old_keys;
  std::vector<std::string> kept;
  bool found = false;
  bool inside = false;
  for (const auto& line : lines) {
    if (const auto section = section_of(line)) {
      inside = *section == "http_api";
      found = found || inside;
      if (inside) continue;
    }
    if (!inside) {
      kept.push_back(line);
      continue;
    }
    const auto t = trim(line);
    const auto equals = t.find('=');
    // Blank lines, comments starting with # or ;, and lines without = are dropped along with the
    // section.
    if (t.empty() || t[0] == '#' || t[0] == ';' || equals == std::string::npos) continue;
    old_keys[trim(t.substr(0, equals))] = trim(t.substr(equals + 1));
  }
  if (!found) return;
  logger_->info("Converting the section http_api of {}", path.string());
  std::vector<std::pair<std::string, std::string>> api = {
      {"http_enabled", old_keys.count("enabled") ? old_keys["enabled"] : "False"},
      {"http_port", old_keys.count("port") ? old_keys["port"] : "-1"}};
  if (old_keys.count("key")) api.emplace_back("key", old_keys["key"]);
  // Into an existing [api] section, replacing its keys of the same names; else a new section.
  std::vector<std::string> out;
  bool in_api = false;
  bool api_written = false;
  const auto write_api_keys = [&] {
    for (const auto& [key, value] : api) out.push_back(key + " = " + value);
    api_written = true;
  };
  for (const auto& line : kept) {
    if (const auto section = section_of(line)) {
      // The keys are written when the [api] section ends, just before the next header, so they
      // stay inside it.
      if (in_api && !api_written) write_api_keys();
      in_api = *section == "api";
      out.push_back(line);
      continue;
    }
    if (in_api) {
      const auto t = trim(line);
      const auto equals = t.find('=');
      if (equals != std::string::npos) {
        const auto key = trim(t.substr(0, equals));
        // Existing lines with any of the three converted names are dropped, so no key appears
        // twice.
        if (std::any_of(api.begin(), api.end(), [&](const auto& kv) { return kv.first == key; })) continue;
      }
    }
    out.push_back(line);
  }
  if (in_api && !api_written) write_api_keys();
  if (!api_written) {
    // A blank line separates the new section from preceding text that is not blank.
    if (!out.empty() && !trim(out.back()).empty()) out.push_back("");
    out.push_back("[api]");
    write_api_keys();
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  // The file may hold the API key: it stays readable by its owner only.
  common::write_file_atomically(path, text, /*owner_only=*/true);
}

// Only a ledger at version 8 or lower is touched; one without db_version counts as current. Both
// tables are emptied and the current version written in one transaction. Without a primary key, a
// generated one is passed to the ledger.
void CorvaneUpgrader::upgrade_bandwidth_8_to_9() {
  const auto path = options_.state_dir / "sqlite" / "bandwidth.db";
  if (!exists_no_follow(path)) return;
  if (file_version(path, CURRENT_BANDWIDTH_VERSION) > 8) return;
  logger_->info("Upgrading the bandwidth ledger to version 9: its old transactions are dropped");
  const auto key = options_.primary_key ? *options_.primary_key : vorn::PrivateKey::generate();
  bandwidth::BandwidthDatabase ledger(path, key.pub().key_to_bin());
  {
    Transaction transaction(ledger.database(), TransactionMode::Write);
    transaction->execute("DELETE FROM \"BandwidthTransaction\"");
    transaction->execute("DELETE FROM \"BandwidthHistory\"");
    transaction->execute("INSERT OR REPLACE INTO MiscData (name, value) VALUES ('db_version', ?)",
                         {std::to_string(CURRENT_BANDWIDTH_VERSION)});
    transaction.commit();
  }
  ledger.shutdown();
}

// Only rows with a local_operation are moved. Each is checked by validate_operation and skipped
// with a warning if invalid. It is then written with the stored clock plus one, signed by the
// secondary key, and added as local. On any exception, both databases are closed and the error
// propagates with tags.db kept. tags.db and its WAL and shm files are deleted only after a full
// pass.
void CorvaneUpgrader::migrate_tags_to_knowledge() {
  const auto tags_path = options_.state_dir / "sqlite" / "tags.db";
  if (!exists_no_follow(tags_path)) {
    logger_->info("Tags DB doesn't exist. Stop procedure.");
    return;
  }
  if (!options_.secondary_key) throw std::runtime_error("Moving the tags needs the secondary key");
  const auto& key = *options_.secondary_key;
  std::vector<knowledge::StatementOperation> statements;
  {
    db::CorvaneDatabase tags(tags_path, db::CorvaneDatabase::Options{.worker_threads = 1});
    knowledge::KnowledgeDatabase knowledge_db(options_.state_dir / "sqlite" / "knowledge.db",
                                              knowledge::KnowledgeDatabase::Options{.worker_threads = 1});
    try {
      {
        Transaction transaction(tags);
        auto rows = transaction->prepare(
            "SELECT \"Torrent\".\"infohash\", \"Tag\".\"name\", \"TorrentTag\".\"local_operation\" "
            "FROM \"TorrentTag\" JOIN \"Torrent\" ON \"TorrentTag\".\"torrent\" = \"Torrent\".\"id\" "
            "JOIN \"Tag\" ON \"TorrentTag\".\"tag\" = \"Tag\".\"id\" "
            "WHERE \"TorrentTag\".\"local_operation\" IS NOT NULL ORDER BY \"TorrentTag\".\"id\"");
        while (rows.step()) {
          knowledge::StatementOperation operation;
          operation.subject_type = knowledge::TORRENT;
          operation.subject = vorn::to_hex(rows.get_blob(0));
          operation.predicate = knowledge::TAG;
          operation.object = rows.get_text(1);
          operation.operation = rows.get_int(2);
          operation.creator_public_key = key.pub().key_to_bin();
          try {
            knowledge::validate_operation(operation);
          } catch (const knowledge::ValidationError& error) {
            logger_->warn("Skipping the tag {} of {}: {}", operation.object, operation.subject, error.what());
            continue;
          }
          statements.push_back(std::move(operation));
          if (statements.size() % 10 == 0) logger_->info("Read: {}", statements.size());
        }
      }
      logger_->info("Read: {}", statements.size());
      std::size_t written = 0;
      for (auto& operation : statements) {
        // Each write takes the clock the knowledge database holds for that operation, plus one.
        operation.clock = knowledge_db.get_clock(operation) + 1;
        const auto signature = key.signature(knowledge::pack_operation(operation));
        knowledge_db.add_operation(operation, signature, /*is_local_peer=*/true, /*is_auto_generated=*/false);
        if (++written % 10 == 0) logger_->info("Write: {}", written);
      }
      logger_->info("Finished: {}", written);
    } catch (...) {
      tags.close();
      knowledge_db.shutdown();
      throw;
    }
    tags.close();
    knowledge_db.shutdown();
  }
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(tags_path.string() + suffix, ec);
}

// Walks each configured log folder that is a real directory inside the canonical state directory,
// visiting each canonical folder only once. Only regular files with a log name are deleted; links
// are not. An iteration error ends that folder's walk without failing the step. Returns the
// deleted paths and the ones that could not be deleted.
std::pair<std::vector<fs::path>, std::vector<fs::path>> CorvaneUpgrader::remove_old_logs() {
  std::vector<fs::path> removed;
  std::vector<fs::path> left;
  std::set<fs::path> seen;
  const auto state = fs::weakly_canonical(options_.state_dir);
  for (const auto& folder : options_.log_dirs) {
    // Only real folders inside the state directory; links are not followed.
    if (!is_real_directory(folder)) continue;
    const auto canonical = fs::weakly_canonical(folder);
    const auto relative = canonical.lexically_relative(state);
    // An empty relative path, or one starting with .., lies outside the state directory.
    if (relative.empty() || *relative.begin() == ".." || !seen.insert(canonical).second) continue;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code status_error;
      const auto status = it->symlink_status(status_error);
      if (status_error || !fs::is_regular_file(status)) continue;
      if (!is_log_file_name(it->path().filename().string())) continue;
      std::error_code remove_error;
      if (fs::remove(it->path(), remove_error) && !remove_error) {
        removed.push_back(it->path());
      } else {
        logger_->warn("Cannot delete the old log file {}: {}", it->path().string(), remove_error.message());
        left.push_back(it->path());
      }
    }
  }
  logger_->info("Removed {} old log files; {} could not be deleted", removed.size(), left.size());
  return {removed, left};
}

}  // namespace corvane::upgrade
