/*
 * Starts the core binary as a child process against a test state directory and passes it the
 * directory, key and port through environment variables. When config text is given, it is first
 * written into the versioned subdirectory. CoreProcess owns the child. wait_for_api_port polls the
 * processes database under the root until this pid's row carries a port, then caches that port;
 * client() and events() require it. The destructor sends SIGTERM to a child that is still running.
 * TestDirectory gives each test its own temporary directory.
 */
#include "harness/core.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/version.hpp"

namespace e2e {
namespace {

// Joins the root with "{major}.{minor}" of the built version, so 2 and 3 give root/"2.3"; the
// config goes here, while processes.sqlite is read from the root itself.
std::filesystem::path version_dir(const std::filesystem::path& root) {
  return root / (std::to_string(corvane::CORVANE_VERSION_MAJOR) + "." + std::to_string(corvane::CORVANE_VERSION_MINOR));
}

ChildProcess start(const CoreOptions& options) {
  if (!std::filesystem::exists(options.root_state_dir)) std::filesystem::create_directories(options.root_state_dir);
  if (options.config_text) {
    std::filesystem::create_directories(version_dir(options.root_state_dir));
    std::ofstream(version_dir(options.root_state_dir) / "corvaned.conf") << *options.config_text;
  }
  // Copied so that the three variables below override any same-named entries in
  // options.environment; with no port given, CORE_API_PORT is passed as an empty string.
  auto environment = options.environment;
  environment["TSTATEDIR"] = options.root_state_dir.string();
  environment["CORE_API_KEY"] = options.api_key;
  environment["CORE_API_PORT"] = options.api_port ? std::to_string(*options.api_port) : "";
  // The output goes beside the state when the state path is not a directory (a test of that).
  const auto output_dir = std::filesystem::is_directory(options.root_state_dir) ? options.root_state_dir
                                                                                : options.root_state_dir.parent_path();
  return ChildProcess(corvane_binary(), options.arguments, environment, output_dir / "core-output.log");
}

}  // namespace

// options_ is declared before process_, so it already holds the moved argument when start reads
// it; reordering the members would hand start a moved-from object.
CoreProcess::CoreProcess(CoreOptions options) : options_(std::move(options)), process_(start(options_)) {}

CoreProcess::~CoreProcess() {
  // Waits up to 30 s, and only for a child still running, so a test that already terminated or
  // killed it pays nothing here.
  if (process_.running()) process_.stop(SIGTERM, std::chrono::seconds(30));
}

std::filesystem::path CoreProcess::state_dir() const { return version_dir(options_.root_state_dir); }

int CoreProcess::wait_for_api_port(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // An exited child can never publish a port; waiting with an empty time-out collects its code,
    // shown as -1 when none is available.
    if (!process_.running())
      throw std::runtime_error("The core exited with code " + std::to_string(process_.wait({}).value_or(-1)) +
                               " before publishing its port:\n" + output());
    try {
      for (const auto& record : read_process_records(options_.root_state_dir)) {
        // Only a row with this child's pid and a non-null port counts; rows left by other or
        // earlier processes in the same state are skipped.
        if (record.pid == process_.pid() && record.api_port) {
          port_ = record.api_port;
          return *port_;
        }
      }
    } catch (const std::exception&) {
      // The database may be locked or not yet created; try again.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("The core did not publish its port in time:\n" + output());
}

RestClient CoreProcess::client() const {
  if (!port_) throw std::logic_error("wait_for_api_port first");
  return RestClient(*port_, options_.api_key);
}

EventStream CoreProcess::events() const {
  if (!port_) throw std::logic_error("wait_for_api_port first");
  return EventStream(*port_, options_.api_key);
}

std::optional<int> CoreProcess::terminate(std::chrono::milliseconds timeout) { return process_.stop(SIGTERM, timeout); }

void CoreProcess::kill() { process_.stop(SIGKILL, std::chrono::seconds(10)); }

std::vector<ProcessRecord> read_process_records(const std::filesystem::path& root_state_dir) {
  std::vector<ProcessRecord> records;
  const auto path = root_state_dir / "processes.sqlite";
  // A missing file yields an empty list instead of creating a database.
  if (!std::filesystem::exists(path)) return records;
  // Read-only with a 5000 ms busy time-out, so a core briefly holding a write lock delays the read
  // instead of failing it.
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY, 5000);
  SQLite::Statement query(db, R"(SELECT rowid, pid, kind, "primary", api_port, finished_at, exit_code, error_msg,
                                 creator_pid FROM processes ORDER BY rowid)");
  while (query.executeStep()) {
    ProcessRecord r;
    r.rowid = query.getColumn(0).getInt64();
    r.pid = query.getColumn(1).getInt();
    r.kind = query.getColumn(2).getString();
    r.primary = query.getColumn(3).getInt() != 0;
    if (!query.getColumn(4).isNull()) r.api_port = query.getColumn(4).getInt();
    if (!query.getColumn(5).isNull()) r.finished_at = query.getColumn(5).getInt64();
    if (!query.getColumn(6).isNull()) r.exit_code = query.getColumn(6).getInt();
    if (!query.getColumn(7).isNull()) r.error_msg = query.getColumn(7).getString();
    if (!query.getColumn(8).isNull()) r.creator_pid = query.getColumn(8).getInt();
    records.push_back(std::move(r));
  }
  return records;
}

std::unique_ptr<CoreProcess> start_core(const std::filesystem::path& root_state_dir, const std::string& config_text) {
  auto core = std::make_unique<CoreProcess>(CoreOptions{.root_state_dir = root_state_dir, .config_text = config_text});
  // If this throws, the unique_ptr destroys the core on unwinding, which stops the child.
  core->wait_for_api_port();
  return core;
}

nlohmann::json download_record(const RestClient& client, const std::string& infohash, const std::string& flags) {
  const auto response = client.get("/downloads" + flags);
  if (response.status != 200) return nullptr;
  const auto listed = response.json();
  for (const auto& download : listed["downloads"])
    if (download["infohash"] == infohash) return download;
  return nullptr;
}

TestDirectory::TestDirectory(const std::string& name) {
  std::random_device random;
  // The random suffix keeps runs that reuse a test name from sharing a directory.
  path_ = std::filesystem::temp_directory_path() / ("corvane-e2e-" + name + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TestDirectory::~TestDirectory() {
  if (std::getenv("CORVANE_KEEP_TEST_DIRS")) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace e2e
