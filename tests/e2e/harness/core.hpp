// A real corvane core for black-box tests: its own state directory, key and port, started
// with `--core` and stopped with SIGTERM.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/http.hpp"
#include "harness/process.hpp"

namespace e2e {

struct CoreOptions {
  std::filesystem::path root_state_dir;               // TSTATEDIR
  std::string api_key = "0123456789abcdef0123456789abcdef";  // CORE_API_KEY ("" leaves it unset)
  std::optional<int> api_port;                         // CORE_API_PORT
  std::vector<std::string> arguments = {"--core"};
  std::map<std::string, std::string> environment;      // extra variables
  // Text for "corvaned.conf" in the version state directory, written before the start.
  std::optional<std::string> config_text;
};

class CoreProcess {
 public:
  explicit CoreProcess(CoreOptions options);
  ~CoreProcess();

  // Waits until the process record holds the REST port; throws when the core exits first or
  // the time-out passes (the core's output is in the message).
  int wait_for_api_port(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  RestClient client() const;
  EventStream events() const;

  // SIGTERM and the exit code.
  std::optional<int> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGKILL.
  void kill();
  std::optional<int> wait(std::chrono::milliseconds timeout) { return process_.wait(timeout); }
  bool running() { return process_.running(); }

  const std::filesystem::path& root_state_dir() const { return options_.root_state_dir; }
  // The version state directory ("{major}.{minor}" under the root).
  std::filesystem::path state_dir() const;
  std::string output() const { return process_.output(); }
  pid_t pid() const { return process_.pid(); }
  const std::string& api_key() const { return options_.api_key; }
  std::optional<int> api_port() const { return port_; }

 private:
  CoreOptions options_;
  ChildProcess process_;
  std::optional<int> port_;
};

// Starts a core with `config_text` as its "corvaned.conf" and waits for its REST port.
std::unique_ptr<CoreProcess> start_core(const std::filesystem::path& root_state_dir, const std::string& config_text);

// The engine settings of cores that meet their peers only through a tracker: no DHT, local
// discovery or port mapping ("[libtorrent]" keys).
inline const std::string ENGINE_QUIET =
    "dht = False\nlsd = False\nupnp = False\nnatpmp = False\ndht_readiness_timeout = 0\n";

// The record of one download in GET /downloads (with `flags` such as "?get_peers=1"), or null.
nlohmann::json download_record(const RestClient& client, const std::string& infohash, const std::string& flags = "");

// One row of "processes.sqlite".
struct ProcessRecord {
  std::int64_t rowid = 0;
  int pid = 0;
  std::string kind;
  bool primary = false;
  std::optional<int> api_port;
  std::optional<std::int64_t> finished_at;
  std::optional<int> exit_code;
  std::optional<std::string> error_msg;
  std::optional<int> creator_pid;
};

std::vector<ProcessRecord> read_process_records(const std::filesystem::path& root_state_dir);

// A fresh directory for one test, removed at the end unless CORVANE_KEEP_TEST_DIRS is set.
class TestDirectory {
 public:
  explicit TestDirectory(const std::string& name);
  ~TestDirectory();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace e2e
