// Child processes for black-box tests: the real corvane binary and outside programs (aria2c,
// opentracker, transmission-daemon), each stopped when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A running child. The destructor kills it (SIGKILL) if it still runs.
class ChildProcess {
 public:
  // Starts `program` with `arguments`; the environment is this process's plus `environment`
  // (an empty value removes a variable). Output goes to `output_file` (appended).
  ChildProcess(std::string program, std::vector<std::string> arguments, std::map<std::string, std::string> environment,
               std::filesystem::path output_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends a signal; waits for the end up to `timeout`. Returns the exit code (128 + signal
  // for a process killed by a signal), or nothing when it is still running.
  std::optional<int> stop(int signal_number, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::optional<int> wait(std::chrono::milliseconds timeout);
  const std::filesystem::path& output_file() const { return output_; }
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path output_;
};

// The path of the corvane binary under test (CORVANE_BINARY, set by CTest).
std::string corvane_binary();
// The source tree (CORVANE_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();

// A port that is free for TCP and UDP on 127.0.0.1 right now.
int free_port();

// Polls `condition` every 50 ms until it is true or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace e2e
