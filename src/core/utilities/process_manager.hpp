// Records of the GUI and core processes in "processes.sqlite" in the root state directory:
// which process is primary, which GUI started a core, the core's REST port, and how each
// process ended. Shared by several processes; every access is one exclusive transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.hpp"

namespace SQLite {
class Database;
class Statement;
}

namespace corvane {

enum class ProcessKind { GUI, Core };

std::string to_string(ProcessKind kind);  // "gui", "core"

class ProcessManager;

struct CorvaneProcess {
  ProcessManager* manager = nullptr;
  std::optional<std::int64_t> rowid;
  std::int64_t row_version = 0;
  int pid = 0;
  ProcessKind kind = ProcessKind::Core;
  bool primary = false;
  bool canceled = false;
  std::string app_version;
  std::int64_t started_at = 0;
  std::optional<int> creator_pid;
  std::optional<int> api_port;
  std::optional<std::int64_t> finished_at;
  std::optional<int> exit_code;
  std::optional<std::string> error_msg;

  // Inserts the record, or updates it when the row still has the version read earlier.
  void save();
  // The process exists, is not a zombie and was not created after `started_at` (pid reuse).
  bool is_running() const;
  bool is_current_process() const;
  void set_api_port(int port);
  // Stores the error text unless one is stored already (or `replace`); saves either way.
  void set_error(const std::string& error, bool replace = false);
  // Closes the record: not primary, finished now, exit code given or 0/1 by error text.
  void finish(std::optional<int> exit_code = {});
  // For a GUI record: the primary core that this GUI started, if any.
  std::optional<CorvaneProcess> get_core_process() const;

  // "CoreProcess(running, current process, primary, pid=..., ...)".
  std::string describe() const;
};

class ProcessManager {
 public:
  explicit ProcessManager(std::filesystem::path root_dir);
  ~ProcessManager();

  const std::filesystem::path& root_dir() const { return root_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  // Builds and inserts this process's record. Throws when another primary of the same kind
  // is still running while this one owns the lock.
  void setup_current_process(ProcessKind kind, bool owns_lock, std::optional<int> creator_pid = {});
  CorvaneProcess& current_process();

  // Runs `body` inside one exclusive transaction; nested calls join the outer one.
  void connect(const std::function<void(SQLite::Database&)>& body);

  std::optional<CorvaneProcess> get_primary_process(ProcessKind kind);
  std::vector<CorvaneProcess> get_last_processes(int limit = 6);

  // Records the error (when given), closes the record and ends the process with its exit code.
  [[noreturn]] void sys_exit(std::optional<int> exit_code = {}, const std::optional<std::string>& error = {},
                             bool replace = false);

  // Closes the record like sys_exit, without ending the process; returns the exit code.
  int finish_current_process(std::optional<int> exit_code = {}, const std::optional<std::string>& error = {},
                             bool replace = false);

 private:
  friend struct CorvaneProcess;
  // Runs `operation`, once more after an SQLite error when no outer transaction is open.
  void with_retry(const std::function<void()>& operation);
  std::vector<CorvaneProcess> read_processes(SQLite::Database& db, const std::string& where_clause,
                                             const std::function<void(SQLite::Statement&)>& bind = {});

  std::filesystem::path root_dir_;
  std::filesystem::path db_path_;
  SQLite::Database* open_connection_ = nullptr;
  std::optional<CorvaneProcess> current_;
  common::Logger logger_;
};

// The process-wide manager, guarded by a mutex; nullptr before setup.
void set_global_process_manager(std::shared_ptr<ProcessManager> manager);
ProcessManager* get_global_process_manager();

std::shared_ptr<ProcessManager> setup_process_manager(const std::filesystem::path& root_state_dir, ProcessKind kind,
                                                      bool owns_lock, std::optional<int> creator_pid = {});

}  // namespace corvane
