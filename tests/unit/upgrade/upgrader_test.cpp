// The upgrader on real SQLite files: state directories of an older release, written here with
// our own code in the layouts that release used, come out in the current layout with every
// entry, key, statement and download kept, and a second run changes nothing.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "core/components/bandwidth_accounting/db/database.hpp"
#include "core/components/key/key_component.hpp"
#include "core/components/knowledge/db/knowledge_db.hpp"
#include "core/components/metadata_store/db/store.hpp"
#include "core/components/metadata_store/metadata_store_component.hpp"
#include "core/config/corvane_config.hpp"
#include "core/errors.hpp"
#include "core/upgrade/legacy_schema.hpp"
#include "core/upgrade/state_dir_upgrade.hpp"
#include "core/upgrade/upgrader.hpp"
#include "core/upgrade/version_history.hpp"
#include "core/utilities/db/corvane_database.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace db = corvane::db;
namespace metadata = corvane::metadata;
using corvane::KeyComponent;
using corvane::upgrade::CorvaneUpgrader;
using corvane::upgrade::VersionHistory;
using testing_support::TemporaryDirectory;

namespace {

// Name of the single download checkpoint; the test expects the file to arrive under the same name
// with the same bytes.
const std::string RESUME_NAME = "0123456789abcdef0123456789abcdef01234567.conf";
// Tables copied from the freshly made store into the legacy layout; the join table
// TorrentState_TrackerState comes after the two tables it links.
const std::vector<std::string> TABLES = {"TorrentState", "TrackerState", "TorrentState_TrackerState", "ChannelNode",
                                         "ChannelPeer",  "ChannelVote",  "Vsids"};

// Parent folders are created first and an existing file is truncated, which is how a database is
// overwritten with junk in the corruption test.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Twenty copies of one character, e.g. 'u' gives "uuuu…u"; 'd' sorts before 'u', which the health
// query ordered by infohash relies on.
std::string infohash_of(char c) { return std::string(20, c); }

std::vector<std::string> columns_of(db::Connection& connection, const std::string& schema, const std::string& table) {
  std::vector<std::string> columns;
  // Column 1 of table_info is the column name; schema and table are double-quoted so any table
  // name is taken literally.
  auto statement = connection.prepare("PRAGMA \"" + schema + "\".table_info(\"" + table + "\")");
  while (statement.step()) columns.push_back(statement.get_text(1));
  return columns;
}

std::string db_version(const fs::path& path) {
  db::CorvaneDatabase database(path, db::CorvaneDatabase::Options{.worker_threads = 1});
  std::string version;
  {
    // The statement lives in its own scope so it is finalised before close; a missing row gives an
    // empty version.
    auto statement = database.connection().prepare("SELECT value FROM MiscData WHERE name = 'db_version'");
    version = statement.step() ? statement.get_text(0) : "";
  }
  database.close();
  return version;
}

// Every object and every row of a database file, as text to compare.
std::string dump_database(const fs::path& path) {
  db::CorvaneDatabase database(path, db::CorvaneDatabase::Options{.worker_threads = 1});
  auto& connection = database.connection();
  std::string out;
  std::vector<std::string> tables;
  {
    // Objects are ordered by type and name so the text does not depend on creation order;
    // automatic indexes have no SQL and print an empty text.
    auto objects = connection.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (objects.step()) {
      out += objects.get_text(0) + " " + objects.get_text(1) + ": " + (objects.is_null(2) ? "" : objects.get_text(2)) + "\n";
      // Rows of internal sqlite_ tables and FtsIndex tables are left out of the row dump, while
      // their definitions above still appear.
      if (objects.get_text(0) == "table" && !objects.get_text(1).starts_with("sqlite_") &&
          !objects.get_text(1).starts_with("FtsIndex"))
        tables.push_back(objects.get_text(1));
    }
  }
  for (const auto& table : tables) {
    // Ordering by the first two columns makes the dump independent of the physical row order.
    auto rows = connection.prepare("SELECT * FROM \"" + table + "\" ORDER BY 1, 2");
    while (rows.step()) {
      out += table + ":";
      for (int i = 0; i < rows.column_count(); ++i) out += " " + (rows.is_null(i) ? "NULL" : rows.get_text(i));
      out += "\n";
    }
  }
  database.close();
  return out;
}

// Everything a state directory holds, as text to compare.
std::string dump_state(const fs::path& dir) {
  std::string out;
  std::vector<fs::path> files;
  // Files are sorted after collection so the text does not depend on directory iteration order.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const auto name = file.lexically_relative(dir).string();
    // SQLite's -wal and -shm companions are skipped; .db files are compared by content through
    // dump_database, every other file by its raw bytes.
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    out += "== " + name + "\n";
    out += file.extension() == ".db" ? dump_database(file) : common::read_file(file);
  }
  return out;
}

// "metadata.db" of schema `version` holding an own channel with two torrents and their health,
// made by the store of today and copied into the old layout, as the older release kept it.
void make_old_metadata_db(const fs::path& path, std::int64_t version, const vorn::PrivateKey& key,
                          std::int64_t future_check) {
  // The store of today writes into a scratch folder that lives until the end of the function, so
  // the copy below can still attach fresh.db.
  TemporaryDirectory scratch;
  {
    metadata::MetadataStore::Options options;
    options.db_path = scratch / "fresh.db";
    options.channels_dir = scratch / "channels";
    options.my_key = std::make_shared<corvane::OverlayMetadataKey>(key);
    options.worker_threads = 1;
    metadata::MetadataStore store(std::move(options));
    auto channel = store.create_channel("Linux distributions", "Install images");
    metadata::TorrentDescription ubuntu;
    ubuntu.infohash = infohash_of('u');
    ubuntu.name = "ubuntu 22.04 desktop amd64";
    ubuntu.total_size = 3654957056;
    store.add_torrent_to_channel(channel, ubuntu);
    metadata::TorrentDescription debian;
    debian.infohash = infohash_of('d');
    debian.name = "debian 12 netinst";
    debian.total_size = 658505728;
    store.add_torrent_to_channel(channel, debian);
    {
      db::Transaction transaction(store.database(), db::TransactionMode::Write);
      // Ubuntu's health is set as checked by this peer; after the upgrade its counts stay while
      // self_checked reads 0.
      transaction->execute("UPDATE TorrentState SET seeders = 40, leechers = 7, last_check = 1700000000, "
                           "self_checked = 1 WHERE infohash = ?",
                           {db::Blob{infohash_of('u')}});
      // Debian's last check is future_check, a year ahead of now, which the upgrade later resets
      // to 0.
      transaction->execute("UPDATE TorrentState SET seeders = 9, leechers = 9, last_check = ? WHERE infohash = ?",
                           {future_check, db::Blob{infohash_of('d')}});
      transaction.commit();
    }
    // The store is shut down before its file is attached into the legacy database.
    store.shutdown();
  }
  fs::create_directories(path.parent_path());
  db::CorvaneDatabase old(path, db::CorvaneDatabase::Options{.worker_threads = 1});
  auto& connection = old.connection();
  corvane::upgrade::create_legacy_metadata_db(connection, version);
  connection.execute("ATTACH DATABASE ? AS fresh", {(scratch / "fresh.db").string()});
  for (const auto& table : TABLES) {
    std::string names;
    // Names come from the legacy table, e.g. id and title give "\"id\", \"title\""; the same list
    // on both sides of INSERT … SELECT drops any column the old layout lacks.
    for (const auto& column : columns_of(connection, "main", table)) names += (names.empty() ? "\"" : ", \"") + column + "\"";
    connection.execute("INSERT INTO main.\"" + table + "\" (" + names + ") SELECT " + names + " FROM fresh.\"" + table + "\"");
  }
  connection.execute("DETACH DATABASE fresh");
  old.close();
}

// The old tag database: two local additions, one local removal and one tag only others gave.
void make_old_tags_db(const fs::path& path) {
  db::CorvaneDatabase tags(path, db::CorvaneDatabase::Options{.worker_threads = 1});
  auto& connection = tags.connection();
  connection.execute(corvane::upgrade::LEGACY_TAGS_SCHEMA);
  connection.execute("INSERT INTO Torrent (id, infohash) VALUES (1, ?), (2, ?)",
                     {db::Blob{infohash_of('u')}, db::Blob{infohash_of('d')}});
  connection.execute("INSERT INTO Tag (id, name) VALUES (1, 'linux'), (2, 'ubuntu'), (3, 'iso'), (4, 'others')");
  // Rows 1 and 2 add tags to ubuntu, row 3 removes iso from debian, row 4 has no local operation;
  // the upgrade test expects 3 statements, one of them with operation 2.
  connection.execute("INSERT INTO TorrentTag (id, torrent, tag, added_count, removed_count, local_operation) VALUES "
                     "(1, 1, 1, 1, 0, 1), (2, 1, 2, 1, 0, 1), (3, 2, 3, 0, 1, 2), (4, 2, 4, 3, 0, NULL)");
  tags.close();
}

struct OldRelease {
  fs::path dir;
  vorn::PrivateKey primary;
  vorn::PrivateKey secondary;
  // Passed to make_old_metadata_db as debian's last check.
  std::int64_t future_check;
};

// The state directory of an older release at metadata schema `metadata_version`.
OldRelease make_old_release(const fs::path& dir, std::int64_t metadata_version) {
  fs::create_directories(dir);
  // The primary key is stored as a private and a public file, the secondary as one file;
  // future_check is now plus 86400·365 seconds.
  OldRelease release{dir, KeyComponent::load_or_create(dir / "ec_peltrow.pem", dir / "ecpub_peltrow.pem"),
                     KeyComponent::load_or_create(dir / "secondary_key.pem"),
                     static_cast<std::int64_t>(std::time(nullptr)) + 86400 * 365};
  // The old [http_api] section, which the upgrade converts and removes from the file.
  write(dir / "corvaned.conf",
        "[libtorrent]\nmax_download_rate = 123456\n\n[http_api]\nenabled = True\nport = 8085\nkey = 0f0f\n");
  write(dir / "lt.state", "engine state");
  write(dir / "dlcheckpoints" / RESUME_NAME, "[download_defaults]\nhops = 1\n");
  write(dir / "log" / "corvane-trace.log", "old log");
  make_old_metadata_db(dir / "sqlite" / "metadata.db", metadata_version, release.primary, release.future_check);
  make_old_tags_db(dir / "sqlite" / "tags.db");
  {
    // The ledger gets one transaction and has its version forced to 8; after the upgrade it is at
    // 9 with no transactions.
    corvane::bandwidth::BandwidthDatabase ledger(dir / "sqlite" / "bandwidth.db", release.primary.pub().key_to_bin());
    {
      db::Transaction transaction(ledger.database(), db::TransactionMode::Write);
      transaction->execute(
          "INSERT INTO BandwidthTransaction (sequence_number, public_key_a, public_key_b, signature_a, signature_b, "
          "amount, timestamp) VALUES (1, x'aa', x'bb', x'01', x'02', 1000, 1600000000)");
      transaction->execute("INSERT OR REPLACE INTO MiscData (name, value) VALUES ('db_version', '8')");
      transaction.commit();
    }
    ledger.shutdown();
  }
  return release;
}

void write_history(const fs::path& root, const std::string& version) {
  // The history names 7.12.3 as the last version run, with one entry keyed by a timestamp string.
  write(root / "version_history.json",
        nlohmann::json{{"last_version", version}, {"history", {{"1600000000.5", version}}}}.dump());
}

// Opens the upgraded metadata as the core does (current version, table checks on).
std::unique_ptr<metadata::MetadataStore> open_current_store(const fs::path& dir, const vorn::PrivateKey& key) {
  metadata::MetadataStore::Options options;
  options.db_path = dir / "sqlite" / "metadata.db";
  options.channels_dir = dir / "channels";
  options.my_key = std::make_shared<corvane::OverlayMetadataKey>(key);
  options.worker_threads = 1;
  return std::make_unique<metadata::MetadataStore>(std::move(options));
}

}  // namespace

// The parameter is the legacy metadata schema version the old release is built at.
class UpgradeFromOlderRelease : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(UpgradeFromOlderRelease, KeepsEveryEntryKeyStatementAndDownload) {
  TemporaryDirectory root;
  // The old state lives in "7.12"; a VersionHistory for "7.13.0" upgrades into root / "7.13",
  // which the checks below read.
  const auto old = make_old_release(root / "7.12", GetParam());
  // Snapshot before the upgrade, to prove the old directory is left byte-identical.
  const auto old_state = dump_state(old.dir);
  write_history(root.path(), "7.12.3");

  std::vector<std::string> statuses;
  {
    // The history object is scoped so it is gone before the upgraded directory is inspected.
    VersionHistory history(root.path(), "7.13.0");
    corvane::upgrade::upgrade_state_directory(
        history, {.status_update = [&](const std::string& text) { statuses.push_back(text); }});
  }
  const auto dir = root / "7.13";
  // The older release's state is untouched and startable.
  EXPECT_EQ(dump_state(old.dir), old_state);

  // Keys and downloads come across byte for byte.
  for (const char* name : {"ec_peltrow.pem", "ecpub_peltrow.pem", "secondary_key.pem", "lt.state"})
    EXPECT_EQ(common::read_file(dir / name), common::read_file(old.dir / name)) << name;
  EXPECT_EQ(common::read_file(dir / "dlcheckpoints" / RESUME_NAME), "[download_defaults]\nhops = 1\n");

  // The configuration: the old API section is converted, the rest kept.
  const auto config = corvane::CorvaneConfig::load(dir);
  EXPECT_FALSE(config.error());
  EXPECT_EQ(config.libtorrent.max_download_rate, 123456);
  EXPECT_TRUE(config.api.http_enabled);
  EXPECT_EQ(config.api.http_port, 8085);
  EXPECT_EQ(config.api.key, "0f0f");
  EXPECT_EQ(common::read_file(dir / "corvaned.conf").find("http_api"), std::string::npos);

  // The metadata database is current and every entry is there and searchable.
  EXPECT_EQ(db_version(dir / "sqlite" / "metadata.db"), "15");
  EXPECT_FALSE(fs::exists(dir / "sqlite" / "metadata_upgraded.db"));
  {
    auto store = open_current_store(dir, old.primary);
    const auto channels = store->get_my_channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].title, "Linux distributions");
    EXPECT_EQ(store->contents(channels[0]).size(), 2u);
    metadata::EntriesQuery query;
    query.txt_filter = "\"ubuntu\"*";
    const auto found = store->get_entries(query);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].infohash, infohash_of('u'));
    {
      db::Transaction transaction(store->database());
      // The channel has a health row too, under its own random infohash: only the two torrents are read.
      auto health = transaction->prepare(
          "SELECT infohash, seeders, leechers, last_check, self_checked, has_data FROM TorrentState "
          "WHERE infohash IN (?, ?) ORDER BY infohash");
      health.bind_blob(1, infohash_of('d'));
      health.bind_blob(2, infohash_of('u'));
      // Debian comes first because 'd' sorts before 'u'.
      ASSERT_TRUE(health.step());  // debian: its check lay in the future and is reset
      EXPECT_EQ(health.get_text(0), infohash_of('d'));
      EXPECT_EQ(health.get_int(1), 0);
      EXPECT_EQ(health.get_int(3), 0);
      EXPECT_EQ(health.get_int(5), 0);
      ASSERT_TRUE(health.step());  // ubuntu: kept, no longer marked as checked by this peer
      EXPECT_EQ(health.get_text(0), infohash_of('u'));
      EXPECT_EQ(health.get_int(1), 40);
      EXPECT_EQ(health.get_int(2), 7);
      EXPECT_EQ(health.get_int(3), 1700000000);
      EXPECT_EQ(health.get_int(4), 0);
      EXPECT_EQ(health.get_int(5), 1);
    }
    store->shutdown();
  }

  // The local tag operations are signed statements of the secondary key; the tag database is gone.
  EXPECT_FALSE(fs::exists(dir / "sqlite" / "tags.db"));
  {
    corvane::knowledge::KnowledgeDatabase knowledge(dir / "sqlite" / "knowledge.db");
    const auto ubuntu_tags = knowledge.get_objects(corvane::knowledge::TORRENT, vorn::to_hex(infohash_of('u')),
                                                   corvane::knowledge::TAG);
    EXPECT_EQ(std::set<std::string>(ubuntu_tags.begin(), ubuntu_tags.end()), (std::set<std::string>{"linux", "ubuntu"}));
    {
      db::Transaction transaction(knowledge.database());
      EXPECT_EQ(transaction->query_value("SELECT count(*) FROM StatementOp"), db::Value(std::int64_t{3}));
      EXPECT_EQ(transaction->query_value("SELECT count(*) FROM StatementOp WHERE operation = 2"),
                db::Value(std::int64_t{1}));
      EXPECT_EQ(transaction->query_value("SELECT count(DISTINCT peer) FROM StatementOp"), db::Value(std::int64_t{1}));
    }
    knowledge.shutdown();
  }

  // The ledger is at version 9 without the old transactions.
  EXPECT_EQ(db_version(dir / "sqlite" / "bandwidth.db"), "9");
  {
    db::CorvaneDatabase ledger(dir / "sqlite" / "bandwidth.db", db::CorvaneDatabase::Options{.worker_threads = 1});
    EXPECT_EQ(ledger.connection().query_value("SELECT count(*) FROM BandwidthTransaction"), db::Value(std::int64_t{0}));
    ledger.close();
  }
  // Only the version-8 run has its status sequence checked.
  if (GetParam() == 8) {
    EXPECT_EQ(statuses.front(), "STARTING");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "FINISHED"), statuses.end());
  }

  // A second start of the same release changes nothing.
  const auto upgraded = dump_state(dir);
  {
    VersionHistory history(root.path(), "7.13.0");
    // The target directory now exists, so no fork happens and the upgrade runs over already
    // current state.
    EXPECT_EQ(history.fork_state_directory_if_necessary(), nullptr);
    corvane::upgrade::upgrade_state_directory(history);
  }
  EXPECT_EQ(dump_state(dir), upgraded);
}

INSTANTIATE_TEST_SUITE_P(SchemaVersions, UpgradeFromOlderRelease, ::testing::Values(8, 10, 12, 14));

TEST(Upgrader, AStoppedRebuildKeepsTheOldDatabaseAndLeavesNoPartialCopy) {
  TemporaryDirectory root;
  const auto old = make_old_release(root / "state", 8);
  const auto metadata_path = old.dir / "sqlite" / "metadata.db";
  const auto before = dump_database(metadata_path);
  CorvaneUpgrader::Options options;
  options.state_dir = old.dir;
  options.channels_dir = old.dir / "channels";
  options.primary_key = old.primary;
  options.secondary_key = old.secondary;
  // The user presses the skip button while the first table is being copied.
  bool converting = false;
  // The flag turns on at the first status starting with "Converting DB", so the interrupt callback
  // reports true only once copying has begun.
  options.status_update = [&](const std::string& text) { converting = converting || text.starts_with("Converting DB"); };
  options.interrupt_upgrade_event = [&] { return converting; };
  CorvaneUpgrader upgrader(std::move(options));
  // Only the step from 8 to 10 is run, on the unchanged version-8 database.
  upgrader.upgrade_metadata_8_to_10();
  EXPECT_TRUE(upgrader.interrupted());
  EXPECT_TRUE(converting);
  EXPECT_EQ(dump_database(metadata_path), before);
  EXPECT_EQ(db_version(metadata_path), "8");
  EXPECT_FALSE(fs::exists(old.dir / "sqlite" / "metadata_upgraded.db"));
}

TEST(Upgrader, ACorruptedDatabaseSkipsItsStepsAndIsReportedAtTheEnd) {
  TemporaryDirectory root;
  const auto old = make_old_release(root / "state", 14);
  // 8192 bytes of 'x' replace the metadata database, so it is not a readable SQLite file.
  write(old.dir / "sqlite" / "metadata.db", std::string(8192, 'x'));
  CorvaneUpgrader::Options options;
  options.state_dir = old.dir;
  options.channels_dir = old.dir / "channels";
  options.primary_key = old.primary;
  options.secondary_key = old.secondary;
  CorvaneUpgrader upgrader(std::move(options));
  // The exception comes at the end of run, after the tag, ledger and configuration steps have
  // finished, as the checks below show.
  EXPECT_THROW(upgrader.run(), corvane::DatabaseIsCorrupted);
  // The other steps ran.
  EXPECT_FALSE(fs::exists(old.dir / "sqlite" / "tags.db"));
  EXPECT_EQ(db_version(old.dir / "sqlite" / "bandwidth.db"), "9");
  EXPECT_EQ(common::read_file(old.dir / "corvaned.conf").find("http_api"), std::string::npos);
}

TEST(Upgrader, AStateDirectoryWithoutDatabasesOnlyConvertsTheConfiguration) {
  TemporaryDirectory dir;
  write(dir / "corvaned.conf", "[http_api]\nport = 9000\n\n[api]\nhttps_enabled = False\n");
  write(dir / "log" / "a.log", "x");
  write(dir / "log" / "deep" / "b.log.1", "x");
  write(dir / "log" / "keep.txt", "x");
  // A .log file outside the log folder, expected to survive remove_logs.
  write(dir / "sqlite" / "other.log", "x");
  CorvaneUpgrader::Options options;
  options.state_dir = dir.path();
  options.channels_dir = dir / "channels";
  options.remove_logs = true;
  CorvaneUpgrader(std::move(options)).run();
  const auto config = corvane::CorvaneConfig::load(dir.path());
  EXPECT_FALSE(config.api.http_enabled);
  EXPECT_EQ(config.api.http_port, 9000);
  EXPECT_FALSE(fs::exists(dir / "sqlite" / "metadata.db"));
  EXPECT_FALSE(fs::exists(dir / "sqlite" / "knowledge.db"));
  // Logs go only from the log folder.
  EXPECT_FALSE(fs::exists(dir / "log" / "a.log"));
  EXPECT_FALSE(fs::exists(dir / "log" / "deep" / "b.log.1"));
  EXPECT_TRUE(fs::exists(dir / "log" / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "sqlite" / "other.log"));
}

TEST(Upgrader, ProgressAndDurations) {
  EXPECT_DOUBLE_EQ(corvane::upgrade::upgrade_progress(0, 10), 0);
  // Steps past the expected count keep rising without reaching 100; 11 of 10 gives 75.
  EXPECT_NEAR(corvane::upgrade::upgrade_progress(11, 10), 75, 1e-9);
  EXPECT_LT(corvane::upgrade::upgrade_progress(1e9, 10), 100);
  // 3725.9 seconds is 1 hour, 2 minutes and 5 seconds with the fraction dropped; a negative
  // duration prints as zero.
  EXPECT_EQ(corvane::upgrade::format_duration(3725.9), "1:02:05");
  EXPECT_EQ(corvane::upgrade::format_duration(-1), "0:00:00");
}
