// The database wrapper on real SQLite files: corruption marking and repair, transaction
// scopes, the slow-transaction report and worker threads.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/errors.hpp"
#include "core/utilities/db/corvane_database.hpp"
#include "support/test_support.hpp"

namespace {

using namespace corvane::db;
namespace fs = std::filesystem;

// Truncates and rewrites the file in binary mode, to plant non-database bytes or a damaged copy.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The constructor must not throw; the failure appears at the first connection() call, which leaves
// a .is_corrupted marker beside the file. The next open of the path removes the marker and yields
// a working empty database.
TEST(CorvaneDatabase, NotADatabaseIsMarkedCorruptedAndReplacedAtTheNextOpen) {
  testing_support::TemporaryDirectory directory;
  const auto path = directory / "metadata.db";
  write_bytes(path, std::string(4096, 'x'));  // not an SQLite file at all
  {
    CorvaneDatabase database(path);
    EXPECT_THROW(database.connection(), corvane::DatabaseIsCorrupted);
    EXPECT_TRUE(fs::exists(directory / "metadata.db.is_corrupted"));
  }
  CorvaneDatabase reopened(path);
  EXPECT_FALSE(fs::exists(directory / "metadata.db.is_corrupted"));
  reopened.connection().execute("CREATE TABLE t (x INTEGER)");
  EXPECT_EQ(reopened.connection().execute("INSERT INTO t VALUES (?)", {std::int64_t{7}}), 1);
}

// 2000 rows of 100 characters, about 200000 bytes, reach far past the first 4096 bytes that stay
// intact, so reading them hits damaged pages.
TEST(CorvaneDatabase, DamagedPagesAreDetectedByResultCode) {
  testing_support::TemporaryDirectory directory;
  const auto path = directory / "data.db";
  {
    CorvaneDatabase database(path);
    auto& connection = database.connection();
    // With the DELETE journal, committed rows go into the main file and not a WAL file, so the
    // overwrite below hits real data.
    connection.execute("PRAGMA journal_mode = DELETE");
    connection.execute("CREATE TABLE t (x TEXT)");
    Transaction transaction(database, TransactionMode::Write);
    for (int i = 0; i < 2000; ++i) transaction->execute("INSERT INTO t VALUES (?)", {std::string(100, 'a' + i % 26)});
    transaction.commit();
  }
  // Overwrite the pages after the first with garbage; the header stays valid.
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
  }
  // Each byte from offset 4096 on gets a value computed from its offset, the same on every run.
  for (std::size_t i = 4096; i < content.size(); ++i) content[i] = static_cast<char>(0xA5 ^ (i * 31));
  write_bytes(path, content);

  CorvaneDatabase database(path);
  // count(*) and max(length(x)) read every row, so the damaged pages cannot be skipped; the error
  // must become DatabaseIsCorrupted.
  EXPECT_THROW(database.connection().query_value("SELECT count(*), max(length(x)) FROM t"), corvane::DatabaseIsCorrupted);
  EXPECT_TRUE(fs::exists(fs::path(path.string() + ".is_corrupted")));
}

// The bound text holds SQLite's corruption message plus a stray quote that breaks the fts5
// expression, so the call fails with the generic code 1 and the message alone must not set the
// marker.
TEST(CorvaneDatabase, AnErrorMentioningMalformedTextDoesNotMarkTheDatabase) {
  testing_support::TemporaryDirectory directory;
  const auto path = directory / "data.db";
  CorvaneDatabase database(path);
  auto& connection = database.connection();
  connection.execute("CREATE VIRTUAL TABLE f USING fts5(title)");
  try {
    connection.query_value("SELECT * FROM f WHERE f MATCH ?", {std::string("database disk image is malformed\"")});
    FAIL() << "a broken full-text expression must fail";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.primary_code(), 1);  // SQLITE_ERROR
  }
  EXPECT_FALSE(fs::exists(fs::path(path.string() + ".is_corrupted")));
}

// The inner scope joins the outer one: its commit() commits nothing, and leaving the outer scope
// uncommitted discards both inserts (count 0). A lone outer scope that commits keeps its row
// (count 1).
TEST(CorvaneDatabase, NestedScopesCommitOnlyAtTheOutermostAndRollBackTogether) {
  testing_support::TemporaryDirectory directory;
  CorvaneDatabase database(directory / "data.db");
  database.connection().execute("CREATE TABLE t (x INTEGER)");
  {
    Transaction outer(database, TransactionMode::Write);
    {
      Transaction inner(database, TransactionMode::Write);
      inner->execute("INSERT INTO t VALUES (1)");
      inner.commit();
    }
    EXPECT_TRUE(database.connection().in_transaction());
    // leaving without commit rolls back the inner insert too
  }
  EXPECT_EQ(std::get<std::int64_t>(*database.connection().query_value("SELECT count(*) FROM t")), 0);
  {
    Transaction outer(database, TransactionMode::Write);
    outer->execute("INSERT INTO t VALUES (2)");
    outer.commit();
  }
  EXPECT_EQ(std::get<std::int64_t>(*database.connection().query_value("SELECT count(*) FROM t")), 1);
}

// setup_connection registers a one-argument SQL function; an exception thrown inside it reaches
// query_value's caller as the same std::out_of_range, and the connection still answers afterwards
// (explode(2) = 20, explode(1) = 10).
TEST(CorvaneDatabase, UserFunctionErrorsReachTheCallerUnchanged) {
  testing_support::TemporaryDirectory directory;
  CorvaneDatabase::Options options;
  options.setup_connection = [](Connection& connection) {
    connection.create_scalar_function("explode", 1, [](const FunctionArguments& args) -> Value {
      if (args.get_int(0) > 2) throw std::out_of_range("too big");
      return args.get_int(0) * 10;
    });
  };
  CorvaneDatabase database(directory / "data.db", options);
  EXPECT_EQ(std::get<std::int64_t>(*database.connection().query_value("SELECT explode(2)")), 20);
  EXPECT_THROW(database.connection().query_value("SELECT explode(3)"), std::out_of_range);
  // The connection stays usable afterwards.
  EXPECT_EQ(std::get<std::int64_t>(*database.connection().query_value("SELECT explode(1)")), 10);
}

// The zero threshold makes any transaction slow, so one short transaction yields the full report,
// including the stack, which names this test file.
TEST(CorvaneDatabase, LongTransactionsAreReportedWithTheirStatistics) {
  testing_support::TemporaryDirectory directory;
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = common::get_logger("CorvaneDatabase");
  logger->sinks().push_back(sink);
  // A process-wide switch, turned off again below.
  CorvaneDatabase::set_slow_transaction_tracking(true);

  CorvaneDatabase::Options options;
  options.slow_threshold = std::chrono::duration<double>(0.0);
  CorvaneDatabase database(directory / "data.db", options);
  {
    Transaction transaction(database, TransactionMode::Write);
    transaction->execute("CREATE TABLE t (x INTEGER)");
    transaction->execute("INSERT INTO t VALUES (?)", {std::int64_t{1}});
    transaction.commit();
  }
  CorvaneDatabase::set_slow_transaction_tracking(false);
  // The sink refers to captured, a local of this test, while the logger lives on; removing it
  // keeps later log lines off a destroyed stream.
  logger->sinks().pop_back();

  const auto text = captured.str();
  for (const char* line : {"Long db_session detected.", "Session info:", "    Thread: '", "    db_session duration: ",
                           "    db_session waited for the exclusive lock for ", "    db_session held exclusive lock for ",
                           "The db_session stack:", "corvane_database_test.cpp",
                           "Queries statistics for the current db_session:", "queries executed in a total of ",
                           "The slowest query (", "Queries statistics for the entire application:"})
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\n" << text;
}

// The inner prepare of the same SQL while the outer statement is open must get a separate
// statement: the outer cursor still yields 1, 2, 3 while each inner run, bound to 3, yields 3
// once, three times over.
TEST(CorvaneDatabase, CachedStatementsAreNeverSharedWhileInUse) {
  testing_support::TemporaryDirectory directory;
  CorvaneDatabase database(directory / "data.db");
  auto& connection = database.connection();
  connection.execute("CREATE TABLE t (x INTEGER)");
  for (int i = 1; i <= 3; ++i) connection.execute("INSERT INTO t VALUES (?)", {std::int64_t{i}});
  const std::string sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  std::vector<std::int64_t> outer_rows, inner_rows;
  auto outer = connection.prepare(sql);
  outer.bind(1, 1);
  while (outer.step()) {
    outer_rows.push_back(outer.get_int(0));
    // The same text while the first statement is open: a second statement, not the first one.
    auto inner = connection.prepare(sql);
    inner.bind(1, 3);
    while (inner.step()) inner_rows.push_back(inner.get_int(0));
  }
  EXPECT_EQ(outer_rows, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(inner_rows, (std::vector<std::int64_t>{3, 3, 3}));
  // A statement taken from the cache starts without the old bindings.
  auto reused = connection.prepare(sql);
  EXPECT_FALSE(reused.step());  // NULL bound: no row matches
}

// Every added query counts whatever the third argument: 0.5 + 1.25 + 0.25 gives 3 queries and
// 2.000 seconds; times print with three decimals and each line of the slowest query is indented by
// four spaces.
TEST(QueryStatistics, SummaryTexts) {
  QueryStatistics none;
  EXPECT_EQ(none.summary(), "No database queries performed");

  QueryStatistics one;
  one.add("SELECT 1", 0.25, true);
  EXPECT_EQ(one.summary(), "1 query executed in a total of 0.250 seconds");

  QueryStatistics several;
  several.add("SELECT 1", 0.5, true);
  several.add("SELECT x\nFROM t", 1.25, true);
  several.add("SELECT 1", 0.25, false);
  EXPECT_EQ(several.summary(),
            "3 queries executed in a total of 2.000 seconds;\n"
            "The slowest query (1.250 seconds) is:\n"
            "    SELECT x\n"
            "    FROM t");
}

// run_threaded runs the lambda off the loop's thread, where connection() yields another
// Connection; its committed row is still seen from the main connection, sum 5.
TEST(CorvaneDatabase, WorkerThreadsUseTheirOwnConnections) {
  testing_support::TemporaryDirectory directory;
  CorvaneDatabase database(directory / "data.db");
  database.connection().execute("CREATE TABLE t (x INTEGER)");
  boost::asio::io_context loop;
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker;
  Connection* worker_connection = nullptr;
  testing_support::run_to_completion(loop, [&]() -> common::awaitable<void> {
    co_await database.run_threaded([&] {
      worker = std::this_thread::get_id();
      worker_connection = &database.connection();
      Transaction transaction(database, TransactionMode::Write);
      transaction->execute("INSERT INTO t VALUES (5)");
      transaction.commit();
    });
  }());
  EXPECT_NE(worker, loop_thread);
  EXPECT_NE(worker_connection, &database.connection());
  EXPECT_EQ(std::get<std::int64_t>(*database.connection().query_value("SELECT sum(x) FROM t")), 5);
}

// MEMORY is one in-memory database shared by both threads' connections. The second thread's write
// waits for the main thread's open write instead of failing, so both rows land: 1 + 2 = 3.
TEST(CorvaneDatabase, AnInMemoryDatabaseIsSharedAndItsWritersWaitForEachOther) {
  CorvaneDatabase database(CorvaneDatabase::MEMORY);
  {
    Transaction transaction(database, TransactionMode::Write);
    transaction->execute("CREATE TABLE t (x INTEGER)");
    transaction.commit();
  }
  Transaction writing(database, TransactionMode::Write);
  writing->execute("INSERT INTO t VALUES (1)");
  std::thread other([&] {
    {
      // Waits for the main thread's write instead of failing, then sees its row.
      Transaction transaction(database, TransactionMode::Write);
      transaction->execute("INSERT INTO t VALUES (2)");
      transaction.commit();
    }
    database.close_thread_connection();
  });
  // Gives the other thread time to block on its write before this commit, so the wait is
  // exercised.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writing.commit();
  other.join();
  EXPECT_EQ(std::get<std::int64_t>(*database.connection().query_value("SELECT sum(x) FROM t")), 3);
}

// A missing file gives the default 0 and a file without MiscData the default 3; a MiscData table
// lacking the db_version row throws, and the stored text '15' reads back as 15.
TEST(DatabaseVersion, MissingFileTableAndRow) {
  testing_support::TemporaryDirectory directory;
  const auto path = directory / "data.db";
  EXPECT_EQ(get_db_version(path, 0), 0);  // no file
  {
    CorvaneDatabase database(path);
    database.connection().execute("CREATE TABLE other (x INTEGER)");
  }
  EXPECT_EQ(get_db_version(path, 3), 3);  // no MiscData table
  {
    CorvaneDatabase database(path);
    database.connection().execute("CREATE TABLE MiscData (name TEXT PRIMARY KEY, value TEXT)");
  }
  EXPECT_THROW(get_db_version(path, 3), std::runtime_error);
  {
    CorvaneDatabase database(path);
    database.connection().execute("INSERT INTO MiscData VALUES ('db_version', '15')");
  }
  EXPECT_EQ(get_db_version(path, 3), 15);
}

}  // namespace
