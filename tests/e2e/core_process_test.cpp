// The core process as a user or the GUI meets it: state directory, lock, process record,
// log files, configuration repair, exit codes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "harness/files.hpp"
#include "harness/core.hpp"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

// Masking with 0777 keeps only the permission bits and drops the file-type and special bits, so a
// regular file written 0600 compares equal to 0600. If stat fails, the zeroed struct gives 0.
int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

}  // namespace

// One core runs on a fresh root and is checked twice: while it runs, its single record is primary
// with no finish time; after terminate, the same record is non-primary with exit code 0 and no
// error text.
TEST(CoreProcess, RunsRecordsItselfAndEndsCleanlyOnSigterm) {
  TestDirectory dir("run");
  CoreProcess core({.root_state_dir = dir.path()});
  const int port = core.wait_for_api_port();
  EXPECT_GT(port, 0);

  auto records = read_process_records(dir.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "core");
  EXPECT_TRUE(records[0].primary);
  EXPECT_EQ(records[0].pid, core.pid());
  // finished_at and error_msg are tested as optionals: unset while the core runs, and only
  // finished_at is set after a clean stop.
  EXPECT_FALSE(records[0].finished_at);
  EXPECT_TRUE(std::filesystem::exists(dir / "corvane-core-info.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "corvane-core-error.log"));
  // The info log already holds this line by the time the API port has been reported.
  EXPECT_NE(read_file(dir / "corvane-core-info.log").find("Waiting for the shutdown..."), std::string::npos);

  EXPECT_EQ(core.terminate(), 0);
  records = read_process_records(dir.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].primary);
  EXPECT_EQ(records[0].exit_code, 0);
  EXPECT_TRUE(records[0].finished_at);
  EXPECT_FALSE(records[0].error_msg);

  // The configuration file sits under state_dir(), not in the root directory passed in the
  // options.
  const auto conf = core.state_dir() / "corvaned.conf";
  EXPECT_EQ(mode_of(conf), 0600);
  const auto text = read_file(conf);
  // Only values that differ from their defaults: the forced HTTP server, its port and the key.
  EXPECT_EQ(text.find("[libtorrent]"), std::string::npos);
  EXPECT_NE(text.find("key = " + core.api_key()), std::string::npos);
  // The whole captured output of the process is searched for the key that the config file holds.
  EXPECT_EQ(core.output().find(core.api_key()), std::string::npos) << "the API key must never be logged";
}

// The second core shares the root, so it must fail on the lock with exit 97. It still appends its
// own record as entry 1, after the first core's record.
TEST(CoreProcess, SecondCoreOnTheSameRootExits97AndLeavesTheLogsAlone) {
  TestDirectory dir("second");
  CoreProcess first({.root_state_dir = dir.path()});
  first.wait_for_api_port();
  const auto info_before = read_file(dir / "corvane-core-info.log");

  CoreProcess second({.root_state_dir = dir.path()});
  EXPECT_EQ(second.wait(60s), 97);
  const auto records = read_process_records(dir.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].pid, second.pid());
  EXPECT_EQ(records[1].exit_code, 97);
  EXPECT_EQ(records[1].error_msg, "Another Core process is already running");
  EXPECT_FALSE(records[1].primary);
  // The first core may log more meanwhile; the second wrote nothing into the files.
  EXPECT_EQ(read_file(dir / "corvane-core-info.log").find(std::to_string(second.pid())), std::string::npos);
  // rfind with position 0 matches only at the start, so this checks that the current log begins
  // with the earlier content: growth is allowed but rewriting or truncation is not.
  EXPECT_EQ(read_file(dir / "corvane-core-info.log").rfind(info_before, 0), 0u);
  EXPECT_EQ(first.terminate(), 0);
}

TEST(CoreProcess, RootStatePathThatIsAFileIsRefused) {
  TestDirectory dir("file");
  std::ofstream(dir / "not-a-dir") << "x";
  CoreProcess core({.root_state_dir = dir / "not-a-dir"});
  // A regular file at the root path ends the process with exit code 1 and no API port.
  EXPECT_EQ(core.wait(30s), 1);
  EXPECT_NE(core.output().find("Root state path is not a directory"), std::string::npos) << core.output();
}

TEST(CoreProcess, UnknownArgumentPrintsUsageAndExits2) {
  TestDirectory dir("usage");
  CoreProcess core({.root_state_dir = dir.path(), .arguments = {"--core", "--no-such-flag"}});
  // An unknown flag exits with 2 after printing a usage text.
  EXPECT_EQ(core.wait(30s), 2);
  EXPECT_NE(core.output().find("Run Corvane BitTorrent client"), std::string::npos) << core.output();
}

TEST(CoreProcess, BrokenConfigurationIsReplacedAndTheCoreRuns) {
  struct Case {
    const char* name;
    const char* text;
    const char* error_part;
  };
  // Each case gets its own directory, so one case's backup file and log cannot satisfy the next
  // case. The "70000" check on the rewritten file only bites for the out-of-range case.
  const Case cases[] = {
      {"out of range", "[vorn]\nport = 70000\n", "Port must be in range [0..65535]"},
      {"unparsable", "this is not an ini file\n", "Invalid line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir("config");
    CoreProcess core({.root_state_dir = dir.path(), .config_text = c.text});
    core.wait_for_api_port();
    const auto conf = core.state_dir() / "corvaned.conf";
    // The rejected text is kept byte for byte as corvaned.conf.bak while the core starts on a
    // replacement.
    EXPECT_EQ(read_file(core.state_dir() / "corvaned.conf.bak"), c.text);
    EXPECT_EQ(read_file(conf).find("70000"), std::string::npos);
    const auto log = read_file(dir / "corvane-core-info.log");
    EXPECT_NE(log.find("Config error:"), std::string::npos);
    EXPECT_NE(log.find(c.error_part), std::string::npos);
    EXPECT_EQ(core.terminate(), 0);
  }
}

TEST(CoreProcess, TraceExceptionRecordsErrorsRaisedInOurCode) {
  TestDirectory dir("trace");
  CoreProcess core({.root_state_dir = dir.path(), .arguments = {"--core", "--trace-exception"}});
  core.wait_for_api_port();
  // A refused setting is raised inside the configuration code and answered 400.
  EXPECT_EQ(core.client().post("/settings", {{"vorn", {{"port", 70000}}}}).status, 400);
  EXPECT_EQ(core.terminate(), 0);
  // The exception trace is read only after terminate, so everything the core wrote is in the file
  // by then.
  const auto trace = read_file(core.state_dir() / "log" / "core-exceptions.log");
  EXPECT_NE(trace.find("] Exception: "), std::string::npos) << trace;
  EXPECT_NE(trace.find("corvane_config.cpp, line "), std::string::npos) << trace;
  EXPECT_NE(trace.find("ConfigError [vorn] port: Port must be in range [0..65535]"), std::string::npos) << trace;
}

TEST(CoreProcess, RequestedApiPortIsUsed) {
  TestDirectory dir("port");
  // free_port supplies the wanted port; the core must report exactly that one and not pick its
  // own.
  const int wanted = free_port();
  CoreProcess core({.root_state_dir = dir.path(), .api_port = wanted});
  EXPECT_EQ(core.wait_for_api_port(), wanted);
  EXPECT_EQ(core.terminate(), 0);
}

TEST(CoreProcess, StopsWhenItsGuiIsGone) {
  TestDirectory dir("gui-gone");
  ChildProcess gui("sleep", {"3"}, {}, dir / "gui.log");
  // The sleep's pid is handed over through CORVANE_GUI_PID, and the core stores it as the
  // creator_pid of its record.
  CoreProcess core({.root_state_dir = dir.path(), .environment = {{"CORVANE_GUI_PID", std::to_string(gui.pid())}}});
  core.wait_for_api_port();
  EXPECT_EQ(read_process_records(dir.path())[0].creator_pid, gui.pid());
  ASSERT_EQ(gui.wait(10s), 0);
  // The watcher checks every 10 seconds.
  EXPECT_EQ(core.wait(40s), 0) << core.output();
  EXPECT_NE(core.output().find("GUI process is not working, initiate Core shutdown"), std::string::npos);
}

TEST(CoreProcess, UnparsableGuiPidIsIgnored) {
  TestDirectory dir("gui-pid");
  // A non-numeric CORVANE_GUI_PID is logged and ignored: the core still starts, and its record has
  // no creator_pid.
  CoreProcess core({.root_state_dir = dir.path(), .environment = {{"CORVANE_GUI_PID", "abc"}}});
  core.wait_for_api_port();
  EXPECT_NE(core.output().find("Cannot parse CORVANE_GUI_PID environment variable: abc"), std::string::npos);
  EXPECT_FALSE(read_process_records(dir.path())[0].creator_pid);
  EXPECT_EQ(core.terminate(), 0);
}
