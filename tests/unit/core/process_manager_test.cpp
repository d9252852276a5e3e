// Process records in a real "processes.sqlite".
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/utilities/osutils.hpp"
#include "core/utilities/process_manager.hpp"
#include "support/test_support.hpp"

using namespace corvane;
using testing_support::TemporaryDirectory;

namespace {

// Counts the rows of the processes table that match a raw SQL condition pasted after WHERE. The
// default "1" matches every row. Each call opens its own connection, so it sees only what the
// manager has already committed.
int count_rows(const std::filesystem::path& db, const std::string& where = "1") {
  SQLite::Database database(db.string());
  return database.execAndGet("SELECT COUNT(*) FROM processes WHERE " + where).getInt();
}

// A process id that exists nowhere: far above the kernel's pid limit.
constexpr int GONE_PID = 99999999;

}  // namespace

TEST(ProcessManager, RecordsTheCurrentProcessAndItsEnd) {
  TemporaryDirectory dir;
  ProcessManager manager(dir.path());
  manager.setup_current_process(ProcessKind::Core, /*owns_lock=*/true, /*creator_pid=*/4242);
  auto& process = manager.current_process();
  EXPECT_TRUE(process.rowid.has_value());
  EXPECT_TRUE(process.is_current_process());
  // started_at holds the operating system's creation time of this process, not the moment of
  // setup. ReusedPidIsNotRunning relies on this to tell a reused pid apart.
  EXPECT_EQ(process.started_at, current_process_created_at());
  process.set_api_port(52000);
  // No error was recorded and no code was given, so finishing stores and returns 0.
  EXPECT_EQ(manager.finish_current_process(), 0);
  auto last = manager.get_last_processes();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].api_port, 52000);
  EXPECT_EQ(last[0].creator_pid, 4242);
  // The record was set up owning the lock, yet once finished it no longer counts as primary.
  EXPECT_FALSE(last[0].primary);
  EXPECT_EQ(last[0].exit_code, 0);
  EXPECT_TRUE(last[0].finished_at.has_value());
}

TEST(ProcessManager, ExitCodeFollowsTheFirstRecordedError) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> errors;  // text, replace
    std::optional<int> exit_code;
    int expected_code;
    std::optional<std::string> expected_error;
  };
  // set_error keeps the first message unless replace is true. The code is 1 when any error was
  // recorded and 0 otherwise, and an explicit code overrides both. For example, 97 with error "x"
  // finishes as 97.
  const Case cases[] = {
      {"no error", {}, std::nullopt, 0, std::nullopt},
      {"error", {{"first", false}}, std::nullopt, 1, "first"},
      {"first wins", {{"first", false}, {"second", false}}, std::nullopt, 1, "first"},
      {"replace", {{"first", false}, {"second", true}}, std::nullopt, 1, "second"},
      {"explicit code", {{"x", false}}, 97, 97, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so back() is that case's only record.
    TemporaryDirectory dir;
    ProcessManager manager(dir.path());
    manager.setup_current_process(ProcessKind::Core, false);
    for (const auto& [text, replace] : c.errors) manager.current_process().set_error(text, replace);
    EXPECT_EQ(manager.finish_current_process(c.exit_code), c.expected_code);
    EXPECT_EQ(manager.get_last_processes().back().error_msg, c.expected_error);
  }
}

TEST(ProcessManager, StalePrimaryIsClearedAndALivePrimaryRefusesASecond) {
  TemporaryDirectory dir;
  {
    ProcessManager crashed(dir.path());
    crashed.setup_current_process(ProcessKind::Core, true);
    // Pretend that process died without closing its record.
    SQLite::Database db((dir / "processes.sqlite").string(), SQLite::OPEN_READWRITE);
    // With no WHERE clause every row gets the impossible pid, so the primary looks crashed. The
    // block scope closes this connection and the first manager before the next manager opens the
    // file.
    db.exec("UPDATE processes SET pid = " + std::to_string(GONE_PID));
  }
  ProcessManager manager(dir.path());
  // The lookup sees that the recorded primary is not running, reports none, and clears its flag in
  // the file, as the row count then shows.
  EXPECT_FALSE(manager.get_primary_process(ProcessKind::Core).has_value());
  EXPECT_EQ(count_rows(dir / "processes.sqlite", "\"primary\" = 1"), 0);

  manager.setup_current_process(ProcessKind::Core, true);
  // A second manager on the same directory, while the first primary is still alive, must be
  // refused with a runtime_error.
  ProcessManager second(dir.path());
  try {
    second.setup_current_process(ProcessKind::Core, true);
    FAIL() << "a second primary was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Previous primary process still active"), std::string::npos);
  }
}

TEST(ProcessManager, ReusedPidIsNotRunning) {
  CorvaneProcess record;
  record.pid = static_cast<int>(::getpid());
  // Same pid but an earlier start time means an older, different process once held this pid, so
  // the record is not running.
  record.started_at = current_process_created_at() - 100;  // recorded before this process existed
  EXPECT_FALSE(record.is_running());
  record.started_at = current_process_created_at();
  EXPECT_TRUE(record.is_running());
}

TEST(ProcessManager, DamagedFileIsReplaced) {
  TemporaryDirectory dir;
  // 4096 bytes of 'x' are not a SQLite database. Setup must replace the file rather than fail,
  // leaving exactly the one new row.
  std::ofstream(dir / "processes.sqlite") << std::string(4096, 'x');
  ProcessManager manager(dir.path());
  EXPECT_NO_THROW(manager.setup_current_process(ProcessKind::GUI, true));
  EXPECT_EQ(count_rows(dir / "processes.sqlite"), 1);
}

TEST(ProcessManager, OldRecordsArePrunedButPrimariesKept) {
  TemporaryDirectory dir;
  ProcessManager manager(dir.path());
  manager.setup_current_process(ProcessKind::Core, true);
  {
    SQLite::Database db((dir / "processes.sqlite").string(), SQLite::OPEN_READWRITE);
    db.exec("BEGIN");
    // 101 finished rows, one row finished at second 1 and the live primary make 103 rows. Pruning
    // must leave 100, keep the primary and drop the oldest finished row.
    for (int i = 0; i < 101; ++i)
      db.exec("INSERT INTO processes (pid, kind, \"primary\", canceled, app_version, started_at, finished_at, exit_code) "
              "VALUES (1, 'gui', 0, 0, 'x', 1, strftime('%s','now'), 0)");
    db.exec("INSERT INTO processes (pid, kind, \"primary\", canceled, app_version, started_at, finished_at, exit_code) "
            "VALUES (1, 'gui', 0, 0, 'x', 1, 1, 0)");  // finished long ago
    db.exec("COMMIT");
  }
  // Pruning runs inside any transaction, so a plain read is enough to trigger it.
  manager.get_last_processes();  // any transaction prunes
  EXPECT_EQ(count_rows(dir / "processes.sqlite"), 100);
  EXPECT_EQ(count_rows(dir / "processes.sqlite", "\"primary\" = 1"), 1);
  EXPECT_EQ(count_rows(dir / "processes.sqlite", "finished_at = 1"), 0);
}

TEST(ProcessManager, GuiFindsItsCore) {
  TemporaryDirectory dir;
  ProcessManager gui(dir.path());
  gui.setup_current_process(ProcessKind::GUI, true);
  // No core row exists yet, so the lookup finds nothing.
  EXPECT_FALSE(gui.current_process().get_core_process().has_value());
  {
    SQLite::Database db((dir / "processes.sqlite").string(), SQLite::OPEN_READWRITE);
    // Uses this test's pid both as the core's pid and as its creator_pid, the GUI's own pid.
    db.exec("INSERT INTO processes (pid, kind, \"primary\", canceled, app_version, started_at, creator_pid, api_port) "
            "VALUES (" + std::to_string(::getpid()) + ", 'core', 1, 0, 'x', 1, " + std::to_string(::getpid()) + ", 51234)");
  }
  auto core = gui.current_process().get_core_process();
  ASSERT_TRUE(core.has_value());
  EXPECT_EQ(core->api_port, 51234);
  // Only a non-core record may ask for its core; asking a core record is a logic_error.
  EXPECT_THROW(core->get_core_process(), std::logic_error);
  EXPECT_NE(core->describe().find("CoreProcess("), std::string::npos);
  EXPECT_NE(core->describe().find("api_port=51234"), std::string::npos);
}
